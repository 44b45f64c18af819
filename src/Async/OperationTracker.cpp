#include "Async/OperationTracker.h"

#include <chrono>

#include "Async/ScopedLock.h"

namespace Halvrin::Network::Impl {

OperationTracker::OperationTracker()
{
    emptyEvent_.Set();
}

OperationTracker::~OperationTracker()
{
    ScopedLock guard(lock_);
    counts_.clear();
    recorded_ = 0;
}

void OperationTracker::Add(Key key)
{
    ScopedLock guard(lock_);
    // The event changes in the same critical region as the keys, so a waiter never
    // sees it signalled while a key is recorded. The count is made first: if its node
    // cannot be allocated, nothing has changed.
    ++counts_[key];
    if (recorded_++ == 0)
        emptyEvent_.Reset();
}

void OperationTracker::Remove(Key key)
{
    ScopedLock guard(lock_);
    const auto found = counts_.find(key);
    if (found != counts_.end()) {
        if (--found->second == 0)
            counts_.erase(found);
        --recorded_;
    }
    if (recorded_ == 0)
        emptyEvent_.Set();
}

bool OperationTracker::PassOnIfEmpty()
{
    ScopedLock guard(lock_);
    if (recorded_ != 0)
        return false;
    // The Wait that woke us consumed the signal; give it back for the next waiter.
    emptyEvent_.Set();
    return true;
}

void OperationTracker::Wait()
{
    // A wake-up can be stale: keys may have been added again between the Remove that
    // signalled and this thread running. Then the wait goes on until the next Remove
    // that leaves the tracker empty.
    for (;;) {
        emptyEvent_.Wait();
        if (PassOnIfEmpty())
            return;
    }
}

bool OperationTracker::Wait(unsigned int milliseconds)
{
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        const unsigned int limit = left.count() > 0 ? static_cast<unsigned int>(left.count()) : 0;
        if (!emptyEvent_.Wait(limit))
            return false;
        if (PassOnIfEmpty())
            return true;
    }
}

} // namespace Halvrin::Network::Impl
