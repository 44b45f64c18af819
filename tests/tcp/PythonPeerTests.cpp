// The connector and the acceptor against an independent peer, python3's socket
// module: the connector as the client of a python server, the acceptor as the server
// of a python client, with the bytes checked at both ends.
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "PeerProcess.h"
#include "TcpTestSupport.h"

namespace Halvrin::Network {
namespace {

using namespace Halvrin::Testing;

// Both ends compute their patterns from these four numbers, which the peer gets on its command
// line, so no expected data has to be exchanged. Byte 0 of the pattern with seed 11 is 11 and byte
// 1 is 18.
constexpr std::size_t toPeerSize = 300000;
constexpr unsigned int toPeerSeed = 11;
constexpr std::size_t fromPeerSize = 200000;
constexpr unsigned int fromPeerSeed = 29;

// One side of the exchange, on the library's link. As a client it sends first and
// closes once the answer is complete; as a server it answers once the request is
// complete and leaves the close to the peer.
struct Exchange {
    // Has to be set before the callbacks can run, since both Opened and Received choose their role
    // by it.
    bool sendFirst = true;
    std::vector<unsigned char> toPeer = Pattern(toPeerSize, toPeerSeed);
    std::vector<unsigned char> fromPeer = Pattern(fromPeerSize, fromPeerSeed);
    // Guards received and matched, which the callbacks write and the test reads at its end.
    std::mutex lock;
    std::vector<unsigned char> received;
    bool matched = false;
    Signal complete;
    Signal closed;

    void Opened(Link::_Handle* link)
    {
        // The first receive is posted here; Received posts the next one after each chunk until the
        // expected size is reached.
        Link::Recv(link, 8192);
        if (sendFirst)
            Link::Send(link, toPeer.data(), static_cast<unsigned int>(toPeer.size()));
    }

    void Received(Link::_Handle* link)
    {
        System::Stream::_Handle* stream = Link::LockReadStream(link);
        // Sized to what the stream holds at this moment, so one Read takes it all. The stream
        // stays locked only for this copy, and the comparison below works on the copy.
        std::vector<unsigned char> chunk(System::Stream::GetSize(stream));
        System::Stream::Read(stream, chunk.data(), static_cast<unsigned int>(chunk.size()));
        Link::UnlockReadStream(link);

        // The names fit the client's role. As a server the two swap: it waits for the 300000 bytes
        // of toPeer and answers with the 200000 of fromPeer.
        const std::vector<unsigned char>& expected = sendFirst ? fromPeer : toPeer;
        bool done = false;
        {
            std::lock_guard<std::mutex> guard(lock);
            received.insert(received.end(), chunk.begin(), chunk.end());
            // At or above the size ends the exchange, so surplus bytes do not leave the test
            // waiting. They still fail it, because the vectors are compared with their lengths:
            // 200001 bytes against 200000 give matched == false.
            done = received.size() >= expected.size();
            if (done)
                matched = received == expected;
        }
        if (!done) {
            Link::Recv(link, 8192);
            return;
        }
        if (sendFirst)
            Link::Close(link);
        else {
            Link::Send(link, fromPeer.data(), static_cast<unsigned int>(fromPeer.size()));
            Link::Recv(link, 8192); // meets the end of the stream when the peer closes
        }
        // Comes after matched is written and the lock is given back, so a test that wakes on it
        // finds the verdict ready.
        complete.Notify();
    }
};

std::vector<std::string> Sizes()
{
    // The script gets these by position, after its mode and, for a client, the port: size and seed
    // toward the peer, then size and seed from it.
    return { std::to_string(toPeerSize), std::to_string(toPeerSeed), std::to_string(fromPeerSize),
        std::to_string(fromPeerSeed) };
}

class PythonPeerTest : public PoolTest { };

TEST_F(PythonPeerTest, TheConnectorTalksToAPythonServer)
{
    PeerProcess server([] {
        std::vector<std::string> arguments { "server" };
        for (const std::string& size : Sizes())
            arguments.push_back(size);
        return arguments;
    }());
    ASSERT_TRUE(server.Started());
    const std::string portLine = server.ReadLine();
    // An empty line means the peer printed nothing in time or ended early; stopping here keeps
    // std::stoi from throwing on it.
    ASSERT_FALSE(portLine.empty()) << "the python server did not report its port";
    const auto port = static_cast<unsigned short>(std::stoi(portLine));

    // The callbacks get this object's address as their user data, so it has to outlive their use
    // of it.
    Exchange exchange;
    Connector::_Handle* connector = Connector::CreateHandle(pool, nullptr);
    ASSERT_NE(connector, nullptr);
    Connector::SetOnConnected(
        connector,
        [](Connector::_Handle*, Link::_Handle* link, void* data) { static_cast<Exchange*>(data)->Opened(link); },
        &exchange);
    Connector::SetOnReceived(
        connector,
        [](Connector::_Handle*, Link::_Handle* link, void* data) { static_cast<Exchange*>(data)->Received(link); },
        &exchange);
    Connector::SetOnDisconnected(
        connector,
        [](Connector::_Handle*, Link::_Handle*, void* data) { static_cast<Exchange*>(data)->closed.Notify(); },
        &exchange);
    ASSERT_TRUE(Connector::Connect(connector, "127.0.0.1", port, 5000));

    EXPECT_TRUE(exchange.complete.WaitFor(1));
    EXPECT_TRUE(exchange.closed.WaitFor(1));
    // The second line of the same output: the first was the port, and ReadLine kept anything that
    // arrived along with it.
    EXPECT_EQ(server.ReadLine(), "OK") << "what the python server received";
    // Destroyed while exchange still exists, and before its lock is taken, since Received takes
    // the same lock.
    Connector::DestroyHandle(connector);
    std::lock_guard<std::mutex> guard(exchange.lock);
    EXPECT_TRUE(exchange.matched) << "what the connector received from the python server";
}

TEST_F(PythonPeerTest, TheAcceptorServesAPythonClient)
{
    Exchange exchange;
    exchange.sendFirst = false;
    Acceptor::_Handle* acceptor = Acceptor::CreateHandle(pool, nullptr);
    ASSERT_NE(acceptor, nullptr);
    Acceptor::SetOnAccepted(
        acceptor,
        [](Acceptor::_Handle*, Link::_Handle* link, void* data) { static_cast<Exchange*>(data)->Opened(link); },
        &exchange);
    Acceptor::SetOnReceived(
        acceptor,
        [](Acceptor::_Handle*, Link::_Handle* link, void* data) { static_cast<Exchange*>(data)->Received(link); },
        &exchange);
    Acceptor::SetOnClosed(
        acceptor, [](Acceptor::_Handle*, Link::_Handle*, void* data) { static_cast<Exchange*>(data)->closed.Notify(); },
        &exchange);
    // The acceptor takes a port that the system picks for a moment's probe; should
    // another test take it first, the next probe is tried.
    unsigned short port = 0;
    // The loop ends at the first successful Start, which makes port nonzero, or after 20 failures,
    // which leave it 0 for the ASSERT below.
    for (int attempt = 0; attempt < 20 && port == 0; ++attempt) {
        OwnedSocket probe(NewTcpSocket());
        const Sockets::sockaddr_in address = LoopbackAddress(0);
        Sockets::bind(probe.Get(), reinterpret_cast<const Sockets::sockaddr*>(&address), sizeof(address));
        const unsigned short candidate = LocalPort(probe.Get());
        // The probe has to let go of the port before the acceptor can bind it.
        probe.Close();
        Acceptor::AddBinding(acceptor, "127.0.0.1", candidate, true);
        // A binding that failed to start is cleared, so the next attempt holds just its own
        // candidate.
        if (Acceptor::Start(acceptor))
            port = candidate;
        else
            Acceptor::ClearBindings(acceptor);
    }
    ASSERT_NE(port, 0);

    std::vector<std::string> arguments { "client", std::to_string(port) };
    for (const std::string& size : Sizes())
        arguments.push_back(size);
    // Started once the acceptor is listening, because the client is told the port on its command
    // line.
    PeerProcess client(arguments);
    ASSERT_TRUE(client.Started());

    EXPECT_TRUE(exchange.complete.WaitFor(1));
    EXPECT_EQ(client.ReadLine(), "OK") << "what the python client received";
    // This side does not close the link itself; the receive posted after the answer is what
    // notices that the client has gone.
    EXPECT_TRUE(exchange.closed.WaitFor(1)) << "the client's close reaches OnClosed";
    Acceptor::DestroyHandle(acceptor);
    std::lock_guard<std::mutex> guard(exchange.lock);
    EXPECT_TRUE(exchange.matched) << "what the acceptor received from the python client";
}

} // namespace
} // namespace Halvrin::Network
