// The load generator: drives one echo server in one mode, on the kernel's sockets, and
// checks every byte that comes back. What every mode shares: its settings, the
// switches the main thread flips, and what each worker thread counts.
#pragma once

#include "BenchSockets.h"
#include "LatencyHistogram.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace Load {

using Clock = std::chrono::steady_clock;

struct Settings {
    std::string mode; // pingpong, pipeline, bulk, connrate, udp
    std::string host = "127.0.0.1"; // dotted IPv4 text of the server
    unsigned short port = 0;
    unsigned int connections = 1; // links, connection slots or sockets
    unsigned int size = 64; // bytes per message, exchange or datagram
    unsigned int window = 1; // messages or datagrams in flight per link or socket
    unsigned int threads = 1; // client threads, one readiness loop each
    double warmupSeconds = 0.5;
    double seconds = 2.0; // the measured part
    bool tls = false; // stream modes and connrate over TLS (TlsClient.h)
};

// Counting starts when `measuring` is set; when `stopping` is set, no new work starts
// and each worker drains what it has in flight (within a limit) and returns. While it
// runs, each worker adds what it counted to `operations` and `bytes` once a turn of
// its loop, for a progress line.
struct Control {
    std::atomic<bool> measuring { false };
    std::atomic<bool> stopping { false };
    std::atomic<std::uint64_t> operations { 0 };
    std::atomic<std::uint64_t> bytes { 0 };
};

struct Tally {
    std::uint64_t operations = 0; // round trips, messages, exchanges or datagrams, while measuring
    std::uint64_t bytes = 0; // bytes echoed back while measuring
    std::uint64_t bytesChecked = 0; // every byte compared, warm-up and drain included
    std::uint64_t mismatches = 0; // bytes (or datagrams) that came back wrong
    std::uint64_t lost = 0; // bytes, exchanges or datagrams never answered
    std::uint64_t errors = 0; // failed connects, closed or failing links, stalls
    LatencyHistogram latency;
    // What of operations and bytes was added to Control already.
    std::uint64_t publishedOperations = 0;
    std::uint64_t publishedBytes = 0;

    // Adds what was counted since the last call to the control's running totals.
    void Publish(Control& control)
    {
        if (operations != publishedOperations) {
            control.operations.fetch_add(operations - publishedOperations, std::memory_order_relaxed);
            publishedOperations = operations;
        }
        if (bytes != publishedBytes) {
            control.bytes.fetch_add(bytes - publishedBytes, std::memory_order_relaxed);
            publishedBytes = bytes;
        }
    }

    void Add(const Tally& other)
    {
        operations += other.operations;
        bytes += other.bytes;
        bytesChecked += other.bytesChecked;
        mismatches += other.mismatches;
        lost += other.lost;
        errors += other.errors;
        latency.Merge(other.latency);
    }
};

// How long a worker waits for its last answers after `stopping`, and how long it lets
// a link with work in flight stay silent before it calls the server stalled.
constexpr auto DrainLimit = std::chrono::seconds(2);
constexpr auto StallLimit = std::chrono::seconds(3);

} // namespace Load

namespace Load {

// One mode of the load generator. Start connects and sets its worker threads going
// (false when that fails: the reason is on stderr); Finish, called after `stopping`,
// joins them and sums what they counted.
class Mode {
public:
    virtual ~Mode() = default;
    virtual bool Start() = 0;
    virtual Tally Finish() = 0;
};

// The server's address from the settings; false (and why on stderr) when the host is
// no IPv4 address.
bool ServerAddress(const Settings& settings, sockaddr_in& address);

// Worker threads of a mode: the settings' threads, never more than its links.
unsigned int ThreadsFor(const Settings& settings);

// pingpong, pipeline and bulk: links that keep `window` messages of `size` bytes in flight.
std::unique_ptr<Mode> MakeStreamMode(const Settings& settings, Control& control);
// connrate: slots that connect, exchange `size` bytes and close, over and over.
std::unique_ptr<Mode> MakeConnectMode(const Settings& settings, Control& control);
// udp: sockets that keep `window` datagrams of `size` bytes in flight.
std::unique_ptr<Mode> MakeDatagramMode(const Settings& settings, Control& control);

} // namespace Load
