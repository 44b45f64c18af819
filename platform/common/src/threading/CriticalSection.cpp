// A re-entrant lock that spins a while before it sleeps: most critical sections of the
// network library are a few instructions long, so a waiter usually gets the lock
// sooner by spinning than by a trip through the kernel. An uncontended Lock and Unlock
// are one atomic instruction each; sleeping and waking go through the system's wait on
// an address.
#include "System/Threading.h"
#include "threading/AddressWait.h"
#include "threading/CpuPause.h"

namespace Halvrin::System::Threading {

namespace {

constexpr int kFree = 0;
constexpr int kHeld = 1;
constexpr int kHeldWithSleepers = 2;

// A token that is this thread's alone while it runs.
const void* ThisThread() noexcept
{
    thread_local char token;
    return &token;
}

} // namespace

CriticalSection::CriticalSection(unsigned int spinCount)
    : spinCount_(spinCount)
{ }

CriticalSection::~CriticalSection() = default;

void CriticalSection::Lock()
{
    const void* self = ThisThread();
    if (owner_.load(std::memory_order_relaxed) == self) {
        ++depth_;
        return;
    }
    int expected = kFree;
    if (!state_.compare_exchange_strong(expected, kHeld, std::memory_order_acquire, std::memory_order_relaxed))
        LockContended();
    owner_.store(self, std::memory_order_relaxed);
    depth_ = 1;
}

void CriticalSection::LockContended()
{
    for (unsigned int spin = 0; spin < spinCount_; ++spin) {
        int expected = kFree;
        if (state_.load(std::memory_order_relaxed) == kFree
            && state_.compare_exchange_weak(expected, kHeld, std::memory_order_acquire, std::memory_order_relaxed))
            return;
        Internal::CpuPause();
    }
    // From here the lock is marked as having sleepers, so that its Unlock wakes one;
    // taken that way it stays marked, which costs at most one needless wake.
    while (state_.exchange(kHeldWithSleepers, std::memory_order_acquire) != kFree)
        Internal::WaitWhileEquals(state_, kHeldWithSleepers);
}

bool CriticalSection::TryLock()
{
    // Succeeds at once for the holder too, which takes the lock again.
    const void* self = ThisThread();
    if (owner_.load(std::memory_order_relaxed) == self) {
        ++depth_;
        return true;
    }
    int expected = kFree;
    if (!state_.compare_exchange_strong(expected, kHeld, std::memory_order_acquire, std::memory_order_relaxed))
        return false;
    owner_.store(self, std::memory_order_relaxed);
    depth_ = 1;
    return true;
}

void CriticalSection::Unlock()
{
    if (--depth_ != 0)
        return;
    owner_.store(nullptr, std::memory_order_relaxed);
    if (state_.exchange(kFree, std::memory_order_release) == kHeldWithSleepers)
        Internal::WakeOne(state_);
}

} // namespace Halvrin::System::Threading
