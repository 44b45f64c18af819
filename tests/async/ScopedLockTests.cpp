// The lock guard: when it locks and unlocks, and what it refuses.
#include <functional>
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

void ExpectLogicError(const std::function<void()>& call, const std::string& message)
{
    try {
        call();
        ADD_FAILURE() << "no exception; expected \"" << message << "\"";
    } catch (const std::logic_error& error) {
        EXPECT_EQ(std::string(error.what()), message);
    }
}

TEST(ScopedLock, LocksAtOnceAndUnlocksWhenDestroyed)
{
    CountingLock lock;
    {
        ScopedLock guard(lock);
        EXPECT_TRUE(guard.IsLocked());
        EXPECT_EQ(lock.locks, 1);
        EXPECT_EQ(lock.unlocks, 0);
    }
    EXPECT_EQ(lock.unlocks, 1);
}

TEST(ScopedLock, ExplicitUnlockIsNotRepeatedByTheDestructor)
{
    CountingLock lock;
    {
        ScopedLock guard(lock);
        guard.Unlock();
        EXPECT_FALSE(guard.IsLocked());
        EXPECT_EQ(lock.unlocks, 1);
    }
    EXPECT_EQ(lock.unlocks, 1);
}

TEST(ScopedLock, LocksAgainAfterAnUnlock)
{
    CountingLock lock;
    {
        ScopedLock guard(lock);
        guard.Unlock();
        guard.Lock();
        EXPECT_TRUE(guard.IsLocked());
        EXPECT_EQ(lock.locks, 2);
    }
    EXPECT_EQ(lock.unlocks, 2);
}

TEST(ScopedLock, LockingTwiceIsRefusedAndChangesNothing)
{
    CountingLock lock;
    {
        ScopedLock guard(lock);
        ExpectLogicError([&] { guard.Lock(); }, "[ScopedLock::Lock()] Invalid state.");
        EXPECT_TRUE(guard.IsLocked());
        EXPECT_EQ(lock.locks, 1);
    }
    EXPECT_EQ(lock.unlocks, 1);
}

TEST(ScopedLock, UnlockingTwiceIsRefusedAndChangesNothing)
{
    CountingLock lock;
    {
        ScopedLock guard(lock);
        guard.Unlock();
        ExpectLogicError([&] { guard.Unlock(); }, "[ScopedLock::Unlock()] Invalid state.");
        EXPECT_FALSE(guard.IsLocked());
    }
    EXPECT_EQ(lock.unlocks, 1);
}

TEST(ScopedLock, FailedLockLeavesTheGuardUnlocked)
{
    CountingLock lock;
    {
        ScopedLock guard(lock);
        guard.Unlock();
        lock.failNextLock = true;
        EXPECT_THROW(guard.Lock(), std::runtime_error);
        EXPECT_FALSE(guard.IsLocked());
    }
    EXPECT_EQ(lock.unlocks, 1) << "the destructor does not unlock what it never got";
}

bool LockedElsewhere(Impl::Threading::CriticalSection& lock)
{
    bool taken = false;
    std::thread([&] {
        taken = lock.TryLock();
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
        outer.Unlock();
        EXPECT_FALSE(LockedElsewhere(lock));
        outer.Lock();
        EXPECT_TRUE(LockedElsewhere(lock));
    }
    EXPECT_FALSE(LockedElsewhere(lock));
}

} // namespace
} // namespace Halvrin::Network
