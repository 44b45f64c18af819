// Ends a benchmark process whose phase overruns its limit. Every wait of a benchmark
// has a limit of its own; this catches the waits it cannot limit (a DestroyHandle
// that never returns, a thread stuck in a call), so that a broken server or engine
// shows up as a message and a failed exit, never as a run that hangs.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace BenchSupport {

class Watchdog {
public:
    // `program` names the process in the message.
    explicit Watchdog(std::string program);
    ~Watchdog();
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

    // The phase called `phase` begins: it must end (the next Arm, Disarm or the
    // watchdog's end) within `seconds`, or the process ends with status 3.
    void Arm(const std::string& phase, double seconds);
    void Disarm();

private:
    void Watch();

    const std::string program_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string phase_;
    double seconds_ = 0;
    std::chrono::steady_clock::time_point deadline_ {};
    bool armed_ = false;
    bool quit_ = false;
    std::thread thread_;
};

} // namespace BenchSupport
