// Helpers shared by the tests: waiting for a condition with a time limit that the
// sanitizer builds stretch, instead of sleeping.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#ifndef HALVRIN_TEST_SCALE
#define HALVRIN_TEST_SCALE 1
#endif

namespace Halvrin::Testing {

// A time limit for waits in tests, stretched under the sanitizers.
inline std::chrono::milliseconds Limit(std::chrono::milliseconds base = std::chrono::milliseconds(10000))
{
    return base * HALVRIN_TEST_SCALE;
}

// A flag or counter that callbacks on other threads update and a test waits on.
class Signal {
public:
    // Notifies under the lock: a waiter that returns and destroys the signal cannot
    // be reached by a notification still on its way.
    void Notify(int amount = 1)
    {
        std::lock_guard<std::mutex> guard(mutex_);
        count_ += amount;
        changed_.notify_all();
    }

    // Waits until at least `count` notifications arrived; false on time-out.
    bool WaitFor(int count = 1, std::chrono::milliseconds limit = Limit())
    {
        std::unique_lock<std::mutex> guard(mutex_);
        return changed_.wait_for(guard, limit, [&] { return count_ >= count; });
    }

    int Count()
    {
        std::lock_guard<std::mutex> guard(mutex_);
        return count_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int count_ = 0;
};

// Polls `condition` until it holds, for state that has no callback of its own (a
// socket's readability, a counter in another library). Yields between polls.
inline bool Eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = Limit())
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::yield();
    }
    return true;
}

} // namespace Halvrin::Testing
