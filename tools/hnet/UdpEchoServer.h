// A UDP echo server on a datagram link: every datagram goes back to its sender.
#pragma once

#include "Network/Types.h"

namespace Halvrin::System::SmartHeap {
struct _Block;
} // namespace Halvrin::System::SmartHeap

namespace Halvrin::System::Threading::ThreadPool {
struct _Handle;
} // namespace Halvrin::System::Threading::ThreadPool

namespace Hnet {

class UdpEchoServer {
public:
    // Listens on UDP `port` of every local address (0: a free port). Failure when it
    // cannot.
    UdpEchoServer(Halvrin::System::Threading::ThreadPool::_Handle* pool, unsigned short port);
    // Waits for every receive and callback of the link, then destroys it.
    ~UdpEchoServer();
    UdpEchoServer(const UdpEchoServer&) = delete;
    UdpEchoServer& operator=(const UdpEchoServer&) = delete;

    unsigned short Port() const { return port_; }

private:
    static void Received(Halvrin::Network::DatagramLink::_Handle* link, Halvrin::Network::Endpoint::_Handle* sender,
        Halvrin::System::SmartHeap::_Block* datagram, unsigned int size, void* data);

    Halvrin::Network::DatagramLink::_Handle* link_ = nullptr;
    unsigned short port_ = 0;
};

} // namespace Hnet
