// A watchdog for runs that may hang inside the library (a DestroyHandle waiting for a
// link that will never close, a call blocked for good). No test can get its thread
// back from such a call, so a run that outlives its limit ends the process with the
// name of the run: the test fails and says which injection hung.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

namespace Halvrin::Testing::Faults {

class Watchdog {
public:
    explicit Watchdog(std::chrono::milliseconds limit)
        : limit_(limit)
        , thread_([this] { Watch(); })
    { }

    ~Watchdog()
    {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            quit_ = true;
            changed_.notify_all();
        }
        thread_.join();
    }

    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

    // A run called `name` begins; it must end (Disarm) within the limit.
    void Arm(const std::string& name)
    {
        std::lock_guard<std::mutex> guard(mutex_);
        name_ = name;
        deadline_ = std::chrono::steady_clock::now() + limit_;
        armed_ = true;
        changed_.notify_all();
    }

    void Disarm()
    {
        std::lock_guard<std::mutex> guard(mutex_);
        armed_ = false;
        changed_.notify_all();
    }

private:
    void Watch()
    {
        std::unique_lock<std::mutex> guard(mutex_);
        for (;;) {
            if (quit_)
                return;
            if (!armed_) {
                changed_.wait(guard);
                continue;
            }
            const auto deadline = deadline_;
            if (changed_.wait_until(guard, deadline, [&] { return quit_ || !armed_ || deadline_ != deadline; }))
                continue;
            std::fprintf(stderr, "[hang] %s did not end within %lld ms\n", name_.c_str(),
                static_cast<long long>(limit_.count()));
            std::fflush(stderr);
            std::abort();
        }
    }

    const std::chrono::milliseconds limit_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string name_;
    std::chrono::steady_clock::time_point deadline_ {};
    bool armed_ = false;
    bool quit_ = false;
    std::thread thread_;
};

} // namespace Halvrin::Testing::Faults
