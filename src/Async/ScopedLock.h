// The lock guard used throughout the library. It locks on construction and unlocks on
// destruction if it still holds the lock; in between it may be unlocked and locked
// again, but never locked twice or unlocked twice.
//
// It works for anything with Lock() and Unlock(): a CriticalSection, or a TCP link.
// It only tracks its own hold; the re-entrant locks of Halvrin.System allow two guards
// on one lock in one thread.
#pragma once

#include <stdexcept>

namespace Halvrin::Network::Impl {

template <class Lockable> class ScopedLock {
public:
    explicit ScopedLock(Lockable& lockable)
        : lockable_(&lockable)
        , locked_(false)
    {
        Lock();
    }

    ~ScopedLock()
    {
        if (locked_)
            Unlock();
    }

    ScopedLock(const ScopedLock&) = delete;
    ScopedLock& operator=(const ScopedLock&) = delete;

    // Throws std::logic_error, and leaves the lock as it was, when the guard already
    // holds the lock.
    void Lock()
    {
        if (locked_)
            throw std::logic_error("[ScopedLock::Lock()] Invalid state.");
        lockable_->Lock();
        locked_ = true;
    }

    // Throws std::logic_error, and leaves the lock as it was, when the guard does not
    // hold the lock.
    void Unlock()
    {
        if (!locked_)
            throw std::logic_error("[ScopedLock::Unlock()] Invalid state.");
        locked_ = false;
        lockable_->Unlock();
    }

    bool IsLocked() const noexcept { return locked_; }

private:
    Lockable* const lockable_;
    bool locked_;
};

} // namespace Halvrin::Network::Impl
