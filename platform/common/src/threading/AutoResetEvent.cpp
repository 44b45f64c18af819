// An event that one Wait consumes. Set wakes one waiter, which clears the flag as it
// returns; a Set that finds no waiter stays until the next Wait takes it.
#include <chrono>

#include "System/Threading.h"

namespace Halvrin::System::Threading {

AutoResetEvent::AutoResetEvent(bool initialState)
    : set_(initialState)
{ }

AutoResetEvent::~AutoResetEvent() = default;

bool AutoResetEvent::Set()
{
    // Notified under the lock: a waiter that returns may destroy the event at once, and
    // a notification after the unlock would then reach a destroyed condition variable.
    std::lock_guard<std::mutex> guard(mutex_);
    if (!set_) {
        set_ = true;
        signalled_.notify_one();
    }
    return true;
}

bool AutoResetEvent::Reset()
{
    std::lock_guard<std::mutex> guard(mutex_);
    set_ = false;
    return true;
}

bool AutoResetEvent::Wait()
{
    std::unique_lock<std::mutex> guard(mutex_);
    signalled_.wait(guard, [this] { return set_; });
    set_ = false;
    return true;
}

bool AutoResetEvent::Wait(unsigned int milliseconds)
{
    std::unique_lock<std::mutex> guard(mutex_);
    // wait_for measures on the steady clock, so a change of the wall clock neither
    // shortens nor stretches the wait.
    if (!signalled_.wait_for(guard, std::chrono::milliseconds(milliseconds), [this] { return set_; }))
        return false;
    set_ = false;
    return true;
}

} // namespace Halvrin::System::Threading
