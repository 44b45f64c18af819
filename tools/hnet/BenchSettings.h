// What hnet bench runs with and what it found: the settings from its command line and
// the result that the table or JSON shows.
#pragma once

#include <cstdint>
#include <string>

#include "Address.h"
#include "LatencyHistogram.h"

namespace Hnet {

struct BenchSettings {
    std::string mode;
    unsigned int links = 0;
    unsigned int size = 0;
    double seconds = 0;
    unsigned int threads = 0; // of the pool and of the load; 0: one per processor
    HostPort target; // the echo server to load
    bool embedded = true; // whether the target is hnet's own server
    bool json = false;
    // Load over TLS; the embedded server then presents this certificate and key.
    bool tls = false;
    std::string certificate;
    std::string key;
};

struct BenchResult {
    double seconds = 0; // from the start to the stop request
    std::uint64_t messages = 0; // completed by the stop request
    std::uint64_t bytes = 0; // echoed by the stop request
    std::uint64_t bytesChecked = 0; // every echoed byte compared, drain included
    std::uint64_t mismatches = 0;
    std::uint64_t lost = 0; // datagrams never answered, or bytes of a stream never echoed
    std::uint64_t errors = 0; // connections that failed or ended early
    bool hasLatency = false;
    Load::LatencyHistogram latency; // nanoseconds
};

} // namespace Hnet
