// What the bench modes share: their settings, the counters that the progress line
// reads while they run, the result they hand back, and the interface of a mode.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "Address.h"
#include "LatencyHistogram.h"

namespace Halvrin::System::Threading::ThreadPool {
struct _Handle;
} // namespace Halvrin::System::Threading::ThreadPool

namespace Hnet {

struct BenchSettings {
    std::string mode;
    unsigned int links = 0;
    unsigned int size = 0;
    double seconds = 0;
    unsigned int threads = 0;
    HostPort target; // the echo server to load
    bool embedded = true; // whether the target is hnet's own server
    bool json = false;
};

// Updated by the clients as they go; read by the progress line.
struct BenchCounters {
    std::atomic<std::uint64_t> messages { 0 };
    std::atomic<std::uint64_t> bytes { 0 };
};

struct BenchResult {
    double seconds = 0; // from the start to the stop request
    std::uint64_t messages = 0; // completed by the stop request
    std::uint64_t bytes = 0; // echoed by the stop request
    std::uint64_t bytesChecked = 0; // every echoed byte compared, drain included
    std::uint64_t mismatches = 0;
    std::uint64_t lost = 0; // datagrams never answered
    std::uint64_t errors = 0; // connections that failed or ended early
    std::string firstError; // what the first of them was
    bool hasLatency = false;
    LatencyHistogram latency;
};

// The byte at `offset` of the data that client `id` sends; the echo must match it.
inline unsigned char PatternByte(std::uint64_t id, std::uint64_t offset)
{
    std::uint64_t x = (offset + 1) * 0x9E3779B97F4A7C15ull ^ id * 0xBF58476D1CE4E5B9ull;
    return static_cast<unsigned char>(x >> 56 ^ x >> 29);
}

class BenchClients {
public:
    virtual ~BenchClients() = default;
    // Connects and starts the load; Failure when it cannot.
    virtual void Start() = 0;
    // Called a few times a second while the load runs (time-outs of lost datagrams).
    virtual void Tick() { }
    // Stops new messages, waits a moment for those in flight, closes everything and
    // fills in what was counted.
    virtual void Stop(BenchResult& result) = 0;

    BenchCounters counters;
};
} // namespace Hnet
