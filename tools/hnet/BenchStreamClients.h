// The TCP load of the pingpong, pipeline and bulk modes: each link keeps a window of
// messages in flight to the echo server and sends the next one as each comes back,
// every echoed byte checked against what was sent.
//  - pingpong: one message in flight, so each message's latency is a round trip;
//  - pipeline: 16 in flight;
//  - bulk: about a megabyte in flight, for throughput (no latency reported).
#pragma once

#include <memory>

#include "BenchClients.h"

namespace Hnet {

std::unique_ptr<BenchClients> MakeStreamClients(
    const BenchSettings& settings, Halvrin::System::Threading::ThreadPool::_Handle* pool);

} // namespace Hnet
