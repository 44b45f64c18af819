#include "UdpEchoServer.h"

#include "ErrorNames.h"
#include "Listening.h"
#include "Network/DatagramLink.h"

namespace Hnet {
namespace {

namespace DatagramLink = Halvrin::Network::DatagramLink;

// The largest UDP payload over IPv4.
constexpr unsigned int DatagramSize = 65507;
// Receives kept posted, so that a burst of datagrams is not dropped while one
// callback runs.
constexpr int PostedReceives = 32;

} // namespace

UdpEchoServer::UdpEchoServer(Halvrin::System::Threading::ThreadPool::_Handle* pool, unsigned short port)
{
    link_ = DatagramLink::CreateHandle(pool);
    if (link_ == nullptr)
        throw LibraryFailure("cannot make the datagram link");
    DatagramLink::SetOnReceived(link_, Received, this);
    try {
        port_ = StartDatagramLink(link_, port);
        for (int i = 0; i < PostedReceives; ++i) {
            if (!DatagramLink::Recv(link_, DatagramSize))
                throw LibraryFailure("cannot post a receive on UDP port " + std::to_string(port_));
        }
    } catch (...) {
        DatagramLink::DestroyHandle(link_);
        throw;
    }
}

UdpEchoServer::~UdpEchoServer()
{
    DatagramLink::DestroyHandle(link_);
}

void UdpEchoServer::Received(DatagramLink::_Handle* link, Halvrin::Network::Endpoint::_Handle* sender,
    Halvrin::System::SmartHeap::_Block* datagram, unsigned int size, void*)
{
    // The link takes its own use of the block; no copy is made. A send the socket
    // refuses is a lost datagram, as UDP allows.
    DatagramLink::Send(link, sender, datagram, size);
    DatagramLink::Recv(link, DatagramSize);
}

} // namespace Hnet
