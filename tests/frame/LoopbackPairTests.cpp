// The loopback pair behind the interrupter: another process that connects to the
// temporary listener first must neither break the pair nor take the sender's place.
#include <vector>

#include <gtest/gtest.h>

#include "Frame/Endpoint.h"
#include "Frame/LoopbackPair.h"
#include "Frame/SetupFailed.h"

namespace Halvrin::Network::Impl {
namespace {

constexpr int addressLength = sizeof(Sockets::sockaddr_in);

Endpoint LocalAddress(Sockets::SOCKET socket)
{
    Endpoint address;
    int length = addressLength;
    EXPECT_EQ(Sockets::getsockname(socket, reinterpret_cast<Sockets::sockaddr*>(address.GetSockAddr()), &length), 0);
    return address;
}

Endpoint PeerAddress(Sockets::SOCKET socket)
{
    Endpoint address;
    int length = addressLength;
    EXPECT_EQ(Sockets::getpeername(socket, reinterpret_cast<Sockets::sockaddr*>(address.GetSockAddr()), &length), 0);
    return address;
}

// A blocking connection from "somewhere else" to the listener.
void ConnectStranger(const SocketHolder& listener, SocketHolder& stranger)
{
    Endpoint listening = LocalAddress(listener.socket);
    stranger.socket = Sockets::WSASocketW(Sockets::AF_INET, Sockets::SOCK_STREAM, 0, nullptr, 0, 0);
    ASSERT_TRUE(stranger.IsOpen());
    ASSERT_EQ(
        Sockets::connect(stranger.socket, reinterpret_cast<Sockets::sockaddr*>(listening.GetSockAddr()), addressLength),
        0);
}

bool SameAddress(Endpoint left, Endpoint right)
{
    return left.GetSockAddr()->sin_port == right.GetSockAddr()->sin_port
        && left.GetSockAddr()->sin_addr.s_addr == right.GetSockAddr()->sin_addr.s_addr;
}

// A listener that `count` strangers reach before the pair's own sender, which has
// connected when it is made.
struct StrangersFirst {
    explicit StrangersFirst(std::size_t count)
        : strangers(count)
    {
        LoopbackPair::OpenListener(listener);
        for (SocketHolder& stranger : strangers)
            ConnectStranger(listener, stranger);
        LoopbackPair::ConnectTo(listener, sender);
    }

    SocketHolder listener;
    std::vector<SocketHolder> strangers;
    SocketHolder sender;
    SocketHolder receiver;
};

TEST(LoopbackPair, ConnectionsOfStrangersThatArriveFirstAreClosedAndTheSendersIsTaken)
{
    StrangersFirst pair(3);
    SocketHolder& sender = pair.sender;
    SocketHolder& receiver = pair.receiver;
    LoopbackPair::AcceptFrom(pair.listener, sender, receiver);

    EXPECT_TRUE(SameAddress(PeerAddress(receiver.socket), LocalAddress(sender.socket)));
    const char byte = 'x';
    ASSERT_EQ(Sockets::send(sender.socket, &byte, 1, 0), 1);
    char got = 0;
    EXPECT_EQ(Sockets::recv(receiver.socket, &got, 1, 0), 1);
    EXPECT_EQ(got, 'x');
    // Every stranger was closed by the listening side: its read ends at once.
    for (SocketHolder& stranger : pair.strangers)
        EXPECT_LE(Sockets::recv(stranger.socket, &got, 1, 0), 0);
}

TEST(LoopbackPair, AFloodedListenerGivesUpInsteadOfAcceptingForever)
{
    StrangersFirst pair(70);
    EXPECT_THROW(LoopbackPair::AcceptFrom(pair.listener, pair.sender, pair.receiver), SetupFailed);
    EXPECT_FALSE(pair.receiver.IsOpen());
}

} // namespace
} // namespace Halvrin::Network::Impl
