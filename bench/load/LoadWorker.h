// What the workers of every mode share: their settings, the switches they read at the
// top of each turn of their readiness loop (epoll on Linux, ReadinessLoop.h in linux/
// and windows/), the clock of the turn and what they count.
#pragma once

#include <chrono>
#include <cstdio>

#include "BenchSockets.h"
#include "LoadPattern.h"
#include "LoadRun.h"
#include "ReadinessLoop.h"

namespace Load {

class LoadWorker {
public:
    const Tally& Result() const { return tally_; }

protected:
    LoadWorker(const Settings& settings, Control& control, const Pattern& pattern)
        : settings_(settings)
        , control_(control)
        , pattern_(pattern)
    { }

    ~LoadWorker() = default;

    LoadWorker(const LoadWorker&) = delete;
    LoadWorker& operator=(const LoadWorker&) = delete;

    // The loop begins: its clock starts, and progress with it.
    void Begin()
    {
        now_ = Clock::now();
        lastProgress_ = now_;
    }

    // Reads the switches at the top of a turn. False once the worker is to return:
    // it is stopping and has nothing left in flight, or its drain has run past
    // `drainLimit`.
    bool NextTurn(std::uint64_t inFlight, Clock::duration drainLimit = DrainLimit)
    {
        stopping_ = control_.stopping.load(std::memory_order_relaxed);
        measuring_ = control_.measuring.load(std::memory_order_relaxed) && !stopping_;
        if (!stopping_)
            return true;
        if (drainUntil_ == Clock::time_point {})
            drainUntil_ = now_ + drainLimit;
        return inFlight != 0 && now_ <= drainUntil_;
    }

    // Waits up to 10 ms for events and moves the clock on; the events' count, or -1
    // when the wait failed (counted as an error).
    int WaitForEvents(ReadyEvent* events, int size)
    {
        const int count = loop_.Wait(events, size, 10);
        now_ = Clock::now();
        if (count < 0) {
            std::fprintf(stderr, "load: waiting for the sockets failed: %s\n",
                BenchSockets::SocketErrorText(BenchSockets::LastSocketError()).c_str());
            tally_.errors += 1;
            return -1;
        }
        return count;
    }

    // Counts the latency of an operation that began at `started` and ends now.
    void AddLatency(Clock::time_point started)
    {
        tally_.latency.Add(
            static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now_ - started).count()));
    }

    const Settings& settings_;
    Control& control_;
    const Pattern& pattern_;
    ReadinessLoop loop_;
    Clock::time_point now_ {};
    Clock::time_point lastProgress_ {};
    bool stopping_ = false;
    bool measuring_ = false;
    Tally tally_;

private:
    Clock::time_point drainUntil_ {};
};

} // namespace Load
