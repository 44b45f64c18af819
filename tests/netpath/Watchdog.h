// Ends the process when a call does not return in time: a destroy that hangs can never
// be joined, so the test could not fail any other way. The test networks go first,
// since their destructors will not run.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "TestNetwork.h"

namespace Halvrin::Testing::NetPath {

class Watchdog {
public:
    Watchdog(std::string what, std::chrono::milliseconds limit)
        : what_(std::move(what))
        , thread_([this, limit] {
            std::unique_lock<std::mutex> guard(lock_);
            if (!changed_.wait_for(guard, limit, [this] { return done_; })) {
                std::fprintf(stderr, "watchdog: %s did not return within %lld ms\n", what_.c_str(),
                    static_cast<long long>(limit.count()));
                std::fflush(stderr);
                TestNetwork::RemoveAll();
                std::abort();
            }
        })
    { }

    ~Watchdog()
    {
        {
            std::lock_guard<std::mutex> guard(lock_);
            done_ = true;
            changed_.notify_all();
        }
        thread_.join();
    }

    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

private:
    std::string what_;
    std::mutex lock_;
    std::condition_variable changed_;
    bool done_ = false;
    std::thread thread_;
};

} // namespace Halvrin::Testing::NetPath
