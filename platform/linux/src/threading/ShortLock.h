// The lock of the short critical sections on the path of every transfer: a socket's
// record and a worker's queue. Taking and giving it back cost one atomic instruction
// each while nobody waits, without the bookkeeping of a general mutex; a thread that
// finds it held spins a little (the holder is a few instructions from the end), then
// sleeps on the word. Not re-entrant. It has lock and unlock, so std::lock_guard
// takes it.
#pragma once

#include <atomic>

#include "threading/AddressWait.h"
#include "threading/CpuPause.h"

namespace Halvrin::System::Threading::Internal {

class ShortLock {
public:
    ShortLock() noexcept = default;
    ShortLock(const ShortLock&) = delete;
    ShortLock& operator=(const ShortLock&) = delete;

    void lock() noexcept
    {
        int expected = Free;
        if (!state_.compare_exchange_strong(expected, Held, std::memory_order_acquire, std::memory_order_relaxed))
            LockContended();
    }

    void unlock() noexcept
    {
        if (state_.exchange(Free, std::memory_order_release) == HeldWithSleepers)
            WakeOne(state_);
    }

private:
    static constexpr int Free = 0;
    static constexpr int Held = 1;
    static constexpr int HeldWithSleepers = 2;
    static constexpr int Spins = 200;

    void LockContended() noexcept
    {
        for (int spin = 0; spin < Spins; ++spin) {
            int expected = Free;
            if (state_.load(std::memory_order_relaxed) == Free
                && state_.compare_exchange_weak(expected, Held, std::memory_order_acquire, std::memory_order_relaxed))
                return;
            CpuPause();
        }
        // Marked as having sleepers from here on, so that its unlock wakes one; taken
        // that way it stays marked, which costs at most one needless wake.
        while (state_.exchange(HeldWithSleepers, std::memory_order_acquire) != Free)
            WaitWhileEquals(state_, HeldWithSleepers);
    }

    std::atomic<int> state_ { Free };
};

} // namespace Halvrin::System::Threading::Internal
