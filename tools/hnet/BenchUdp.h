// The udp mode: each of the links is a datagram link that sends one datagram to the
// echo server at a time and the next when the echo is back and checked. A datagram
// not answered within 200 ms counts as lost and another one is sent instead.
#pragma once

#include <memory>

#include "BenchClients.h"

namespace Hnet {

// The smallest datagram the mode sends: it starts with its sequence number.
constexpr unsigned int UdpHeaderSize = 8;

std::unique_ptr<BenchClients> MakeUdpClients(
    const BenchSettings& settings, Halvrin::System::Threading::ThreadPool::_Handle* pool);

} // namespace Hnet
