// Runs one mode of the load generator from start to end: connects, warms up, counts
// for the measured time (or until the caller's wait says to stop early), then drains
// and sums what every worker counted.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "LoadRun.h"

namespace Load {

// pingpong, pipeline, bulk, connrate or udp.
bool KnownMode(const std::string& mode);

// The unit of a mode's rate: round trips/s, messages/s, MB/s, connections/s or
// datagrams/s.
const char* UnitOf(const std::string& mode);

struct Outcome {
    bool started = false; // false: the mode could not connect (the reason is on stderr)
    bool interrupted = false; // the wait asked to stop before the measured time was up
    double seconds = 0; // measured, from the end of the warm-up to the stop
    Tally tally;

    // The mode's rate (operations a second; bulk: megabytes a second).
    double Rate(const std::string& mode) const;
    double MegabytesPerSecond() const;
    // Every byte came back right, nothing was lost (datagrams excepted, which loopback
    // may drop), no link failed and something was echoed.
    bool Clean(const std::string& mode) const;
};

struct RunHooks {
    // Waits up to `slice` and returns true when the run is to stop now (an interrupt);
    // a plain sleep by default.
    std::function<bool(std::chrono::milliseconds slice)> wait;
    // Called every slice of the measured time with the seconds since it began and the
    // operations and bytes counted so far.
    std::function<void(double elapsed, std::uint64_t operations, std::uint64_t bytes)> progress;
};

Outcome Run(const Settings& settings, const RunHooks& hooks = {});

} // namespace Load
