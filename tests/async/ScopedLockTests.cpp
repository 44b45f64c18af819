// The lock guard: when it locks and unlocks, and what it refuses.
#include <functional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "Async/ScopedLock.h"
#include "System/Imports.h"

namespace Halvrin::Network {
namespace {

using Impl::ScopedLock;

// Counts the calls a guard makes; can be told to fail the next Lock.
struct CountingLock {
    int locks = 0;
    int unlocks = 0;
    bool failNextLock = false;

    // The throw comes before the count, so a failed attempt leaves locks unchanged. The flag
    // clears itself first, so one setting fails one call and a later Lock succeeds.
    void Lock()
    {
        if (failNextLock) {
            failNextLock = false;
            throw std::runtime_error("lock failed");
        }
        ++locks;
    }
    void Unlock() { ++unlocks; }
};

// Passes only if the call throws a std::logic_error whose text equals message exactly. An
// exception of another type is not caught here and leaves the function.
void ExpectLogicError(const std::function<void()>& call, const std::string& message)
{
    try {
        call();
        ADD_FAILURE() << "no exception; expected \"" << message << "\"";
    } catch (const std::logic_error& error) {
        EXPECT_EQ(std::string(error.what()), message);
    }
}

// What a guard does to its lock: the steps taken on a guard that locked at
// construction, whether it holds the lock after them, and the lock's counts then and
// after the guard is gone.
struct GuardCase {
    const char* name;
    std::function<void(ScopedLock<CountingLock>& guard, CountingLock& lock)> steps;
    bool lockedAfterSteps;
    int locks;
    int unlocksAfterSteps;
    // One more than unlocksAfterSteps when lockedAfterSteps is true, and equal to it when false.
    int unlocksAfterDestruction;
};

void PrintTo(const GuardCase& c, std::ostream* out)
{
    *out << c.name;
}

class ScopedLockGuard : public testing::TestWithParam<GuardCase> { };

TEST_P(ScopedLockGuard, HoldsTheLockAsItsStepsSayAndUnlocksOnlyWhatItHolds)
{
    const GuardCase& c = GetParam();
    CountingLock lock;
    {
        // The inner block ends the guard's life while the lock still exists, so the destructor's
        // unlock can be counted below.
        ScopedLock guard(lock);
        c.steps(guard, lock);
        EXPECT_EQ(guard.IsLocked(), c.lockedAfterSteps);
        EXPECT_EQ(lock.locks, c.locks);
        EXPECT_EQ(lock.unlocks, c.unlocksAfterSteps);
    }
    EXPECT_EQ(lock.unlocks, c.unlocksAfterDestruction) << "the destructor unlocks only what the guard holds";
}

INSTANTIATE_TEST_SUITE_P(ScopedLock, ScopedLockGuard,
    testing::Values(GuardCase { "LocksAtOnceAndUnlocksWhenDestroyed", [](auto&, auto&) {}, true, 1, 0, 1 },
        GuardCase {
            "ExplicitUnlockIsNotRepeatedByTheDestructor", [](auto& guard, auto&) { guard.Unlock(); }, false, 1, 1, 1 },
        GuardCase { "LocksAgainAfterAnUnlock",
            [](auto& guard, auto&) {
                // The constructor locks (1 lock), this unlocks (1 unlock), the next line locks
                // again (2 locks), and the destructor brings the unlocks to 2.
                guard.Unlock();
                guard.Lock();
            },
            true, 2, 1, 2 },
        GuardCase { "LockingTwiceIsRefusedAndChangesNothing",
            [](auto& guard, auto&) { ExpectLogicError([&] { guard.Lock(); }, "[ScopedLock::Lock()] Invalid state."); },
            true, 1, 0, 1 },
        GuardCase { "UnlockingTwiceIsRefusedAndChangesNothing",
            [](auto& guard, auto&) {
                guard.Unlock();
                ExpectLogicError([&] { guard.Unlock(); }, "[ScopedLock::Unlock()] Invalid state.");
            },
            false, 1, 1, 1 },
        GuardCase { "FailedLockLeavesTheGuardUnlocked",
            [](auto& guard, auto& lock) {
                guard.Unlock();
                // Set only now, because the constructor's own Lock would have used the flag up.
                // The guard must also be unlocked first, or it would refuse with a logic_error
                // before reaching the lock.
                lock.failNextLock = true;
                EXPECT_THROW(guard.Lock(), std::runtime_error);
            },
            false, 1, 1, 1 }),
    [](const testing::TestParamInfo<GuardCase>& info) { return info.param.name; });

// Tries the lock from a second thread, since the owning thread could enter its critical section
// again and would learn nothing. The join makes the plain bool ready to read.
bool LockedElsewhere(Impl::Threading::CriticalSection& lock)
{
    bool taken = false;
    std::thread([&] {
        taken = lock.TryLock();
        // A successful try is undone on the thread that made it, so the probe leaves the lock as
        // it found it.
        if (taken)
            lock.Unlock();
    }).join();
    return !taken;
}

TEST(ScopedLock, HoldsACriticalSectionAndNestsOnOneThread)
{
    Impl::Threading::CriticalSection lock(4000);
    {
        ScopedLock outer(lock);
        EXPECT_TRUE(LockedElsewhere(lock));
        {
            ScopedLock inner(lock);
            EXPECT_TRUE(LockedElsewhere(lock));
        }
        EXPECT_TRUE(LockedElsewhere(lock)) << "the outer guard still holds it";
        // With inner gone, this gives up the last hold, so the other thread can take the lock.
        outer.Unlock();
        EXPECT_FALSE(LockedElsewhere(lock));
        outer.Lock();
        EXPECT_TRUE(LockedElsewhere(lock));
    }
    EXPECT_FALSE(LockedElsewhere(lock));
}

} // namespace
} // namespace Halvrin::Network
