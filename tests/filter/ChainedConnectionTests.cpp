// A connector and an acceptor created with filter chains, end to end on loopback: the
// client's chain turns what it sends and what it receives, the server's chain turns it
// back and records the path of every event, and the server echoes. The bytes the
// client gets back are the ones it sent, and each event passed the filters in its
// direction.
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "FilterHooks.h"
#include "Network/Acceptor.h"
#include "Network/Connector.h"
#include "Network/Filter.h"
#include "Network/FilterChain.h"
#include "Network/Link.h"
#include "Platform/Sockets.h"
#include "PortZero.h"
#include "System/Diagnostics.h"
#include "System/Stream.h"
#include "System/ThreadPool.h"
#include "TestSupport.h"
#include "TracingFilter.h"

namespace Halvrin::Network::Testing {
namespace {

namespace ThreadPool = System::Threading::ThreadPool;
namespace Sockets = Platform::Sockets;
using Bytes = std::vector<unsigned char>;
using Halvrin::Testing::Signal;
using Strings = std::vector<std::string>;

// While an opened event passes, the connector keeps the context given to ConnectEx on the link
// under this name. The text has to match the connector's exactly, or ClientOpenedHook finds
// nothing.
constexpr const char* OpenExContextName = "__Internal_TCP_Link_OpenEx_Context__";
constexpr unsigned int RecvSize = 4096;

// Reads in chunks until Read returns zero, so the amount waiting need not be known beforehand:
// 10,000 bytes come out as 4096, 4096 and 1808, and the next read ends the loop. The stream stays
// locked from the first read to the last.
Bytes TakeReadStream(Link::_Handle* link)
{
    Bytes bytes;
    System::Stream::_Handle* stream = Link::LockReadStream(link);
    unsigned char buffer[4096];
    while (const unsigned int taken = System::Stream::Read(stream, buffer, sizeof(buffer)))
        bytes.insert(bytes.end(), buffer, buffer + taken);
    Link::UnlockReadStream(link);
    return bytes;
}

// What the client side saw.
struct Client {
    // Guards received only. The other plain fields are written before connected is notified and
    // read by the test after waiting for it.
    std::mutex mutex;
    Bytes received;
    void* contextSeenByFilter = nullptr;
    void* contextReported = nullptr;
    // Starts true, so the test's EXPECT_FALSE can pass only if ClientConnectedEx has looked for
    // the attribute and not found it.
    bool attributeLeftAfterOpened = true;
    Link::_Handle* link = nullptr;
    Signal connected;
    Signal receivedBytes;
    Signal disconnected;
};

void ClientConnectedEx(Connector::_Handle*, Link::_Handle* link, void* data, void* context)
{
    auto* client = static_cast<Client*>(data);
    void* value = nullptr;
    client->attributeLeftAfterOpened = Link::FindAttribute(link, OpenExContextName, &value);
    client->contextReported = context;
    client->link = link;
    // The test uses the link long after this callback returns, so it takes a reference of its own
    // and releases it after the close.
    Link::AddRef(link);
    Link::Recv(link, RecvSize);
    // Comes last because the test thread reads the fields above without a lock as soon as it
    // wakes.
    client->connected.Notify();
}

void ClientReceived(Connector::_Handle*, Link::_Handle* link, void* data)
{
    auto* client = static_cast<Client*>(data);
    const Bytes bytes = TakeReadStream(link);
    {
        std::lock_guard<std::mutex> guard(client->mutex);
        client->received.insert(client->received.end(), bytes.begin(), bytes.end());
    }
    // The signal counts bytes, not callbacks, so the test can wait for a total however TCP splits
    // the data. It is raised after the append, so a woken test finds the bytes in received.
    client->receivedBytes.Notify(static_cast<int>(bytes.size()));
    Link::Recv(link, RecvSize);
}

void ClientDisconnected(Connector::_Handle*, Link::_Handle*, void* data)
{
    static_cast<Client*>(data)->disconnected.Notify();
}

// The client's opened hook looks for the ConnectEx context while the event passes.
void ClientOpenedHook(Filter::_Handle* next, Link::_Handle* link, void* data)
{
    // If the attribute is missing, contextSeenByFilter stays null and the test's comparison with
    // the context's address fails.
    void* value = nullptr;
    if (Link::FindAttribute(link, OpenExContextName, &value))
        static_cast<Client*>(data)->contextSeenByFilter = value;
    Filter::DoOnLinkOpened(next, link);
}

// The server echoes everything it receives.
struct Server {
    Signal closed;
};

void ServerAccepted(Acceptor::_Handle*, Link::_Handle* link, void*)
{
    // Starts the first receive; ServerReceived asks for each later one.
    Link::Recv(link, RecvSize);
}

void ServerReceived(Acceptor::_Handle*, Link::_Handle* link, void*)
{
    const Bytes bytes = TakeReadStream(link);
    // The echo goes down the chain from inside the received callback and before the next Recv.
    // That gives the trace its unbroken groups of two received and two send events.
    Link::Send(link, bytes.data(), static_cast<unsigned int>(bytes.size()));
    Link::Recv(link, RecvSize);
}

void ServerClosed(Acceptor::_Handle*, Link::_Handle*, void* data)
{
    static_cast<Server*>(data)->closed.Notify();
}

TEST(ChainedConnection, EventsPassBothChainsAndTheEchoComesBackWhole)
{
    ThreadPool::_Handle* pool = ThreadPool::CreateHandle(4);
    ASSERT_NE(pool, nullptr);

    // Server: A stands next to the socket and undoes the client's turning on the way in
    // and turns the echo on the way out; B, next to the application, only records.
    Trace trace;
    TracingFilter b("B", trace);
    Filter::_Handle* a = Filter::CreateHandle();
    // Each direction has its own key, shared by its two ends: 0x41 leaves the client as 0x7D and
    // is restored by A, and its echo leaves A as 0x82 and is restored by the client. The keys must
    // differ: with equal ones, data that A failed to turn both ways would still come back right.
    FilterHooks::XorKey fromClient { 0x3C };
    FilterHooks::SendCounter toClient;
    toClient.key = 0xC3;
    // A hook gets a single data pointer, so this bundles what A's four hooks need. It must outlive
    // the acceptor, whose links call them.
    struct Traced {
        Trace* trace;
        FilterHooks::XorKey* in;
        FilterHooks::SendCounter* out;
    } traced { &trace, &fromClient, &toClient };
    Filter::SetOnLinkOpened(
        a,
        [](Filter::_Handle* next, Link::_Handle* link, void* data) {
            // Each hook records before it passes the event on; recording afterwards would put B's
            // entry ahead of A's.
            static_cast<Traced*>(data)->trace->Add("A:opened");
            Filter::DoOnLinkOpened(next, link);
        },
        &traced);
    Filter::SetOnLinkClosed(
        a,
        [](Filter::_Handle* prev, Link::_Handle* link, void* data) {
            static_cast<Traced*>(data)->trace->Add("A:closed");
            Filter::DoOnLinkClosed(prev, link);
        },
        &traced);
    Filter::SetOnReceived(
        a,
        [](Filter::_Handle* next, Link::_Handle* link, System::SmartHeap::_Block* block, unsigned int size,
            void* data) {
            static_cast<Traced*>(data)->trace->Add("A:received");
            FilterHooks::XorReceived(next, link, block, size, static_cast<Traced*>(data)->in);
        },
        &traced);
    Filter::SetOnSend(
        a,
        [](Filter::_Handle* prev, Link::_Handle* link, System::SmartHeap::_Block* block, unsigned int size,
            void* data) {
            static_cast<Traced*>(data)->trace->Add("A:send");
            FilterHooks::CountAndXorSend(prev, link, block, size, static_cast<Traced*>(data)->out);
        },
        &traced);
    FilterChain::_Handle* serverChain = FilterChain::CreateHandle();
    // The order of adding sets the position: the first filter is nearest the socket, the last
    // nearest the application.
    ASSERT_TRUE(FilterChain::Add(serverChain, "A", a));
    ASSERT_TRUE(FilterChain::Add(serverChain, "B", b.Handle()));

    // Client: one filter that turns both ways and watches the opened event.
    Client client;
    FilterHooks::XorKey fromServer { 0xC3 };
    FilterHooks::SendCounter toServer;
    toServer.key = 0x3C;
    Filter::_Handle* wire = Filter::CreateHandle();
    Filter::SetOnLinkOpened(wire, &ClientOpenedHook, &client);
    Filter::SetOnReceived(wire, &FilterHooks::XorReceived, &fromServer);
    Filter::SetOnSend(wire, &FilterHooks::CountAndXorSend, &toServer);
    FilterChain::_Handle* clientChain = FilterChain::CreateHandle();
    ASSERT_TRUE(FilterChain::Add(clientChain, "wire", wire));

    Server server;
    Acceptor::_Handle* acceptor = Acceptor::CreateHandle(pool, serverChain);
    ASSERT_NE(acceptor, nullptr);
    // The callbacks are set before the acceptor starts, so the first connection already finds
    // them.
    Acceptor::SetOnAccepted(acceptor, &ServerAccepted, &server);
    Acceptor::SetOnReceived(acceptor, &ServerReceived, &server);
    Acceptor::SetOnClosed(acceptor, &ServerClosed, &server);
    const unsigned short port = ::Halvrin::Testing::StartOnPortZero(acceptor, "127.0.0.1", true);
    ASSERT_NE(port, 0);

    Connector::_Handle* connector = Connector::CreateHandle(pool, clientChain);
    ASSERT_NE(connector, nullptr);
    Connector::SetOnConnectedEx(connector, &ClientConnectedEx, &client);
    Connector::SetOnReceived(connector, &ClientReceived, &client);
    Connector::SetOnDisconnected(connector, &ClientDisconnected, &client);
    // Only the address matters; the value is never read.
    int context = 0;
    ASSERT_TRUE(Connector::ConnectEx(connector, "127.0.0.1", port, 5000, &context));
    ASSERT_TRUE(client.connected.WaitFor(1));
    EXPECT_EQ(client.contextSeenByFilter, &context) << "filters see the context while the opened event passes";
    EXPECT_EQ(client.contextReported, &context);
    EXPECT_FALSE(client.attributeLeftAfterOpened);

    Bytes sent;
    // Sizes run 1, 6, 31, 156, 781, 905 and so on, always between 1 and 3001, so no send is empty.
    // The last piece may carry the total past 128 KiB.
    for (std::size_t size = 1; sent.size() < 128 * 1024; size = size * 5 % 3001 + 1) {
        Bytes piece(size);
        // The bytes start from the piece's offset in the whole, so pieces that are swapped or lost
        // show up in the comparison.
        for (std::size_t i = 0; i < size; ++i)
            piece[i] = static_cast<unsigned char>(sent.size() + i * 13);
        ASSERT_TRUE(Link::Send(client.link, piece.data(), static_cast<unsigned int>(size)));
        sent.insert(sent.end(), piece.begin(), piece.end());
    }
    ASSERT_TRUE(client.receivedBytes.WaitFor(static_cast<int>(sent.size())));
    {
        std::lock_guard<std::mutex> guard(client.mutex);
        EXPECT_TRUE(client.received == sent) << "the echo is not what was sent";
    }
    // The counters sit in the two send hooks, so equal totals show that the data and its echo each
    // went through a send hook once.
    EXPECT_EQ(toServer.bytes.load(), sent.size());
    EXPECT_EQ(toClient.bytes.load(), sent.size());

    Link::Close(client.link);
    ASSERT_TRUE(client.disconnected.WaitFor(1));
    ASSERT_TRUE(server.closed.WaitFor(1));
    Link::Release(client.link);
    // Both owners wait for their links' closed events to reach the end of the chains.
    Connector::DestroyHandle(connector);
    // The trace is read only after this, when no more events can be added to it.
    Acceptor::DestroyHandle(acceptor);

    // Opened first to last, then each delivery passes A then B and its echo B then A,
    // and closed last to first.
    const Strings events = trace.Events();
    // Two opened, two closed and at least one delivery of four events.
    ASSERT_GE(events.size(), 8u);
    EXPECT_EQ(Strings(events.begin(), events.begin() + 2), (Strings { "A:opened", "B:opened" }));
    EXPECT_EQ(Strings(events.end() - 2, events.end()), (Strings { "B:closed", "A:closed" }));
    const Strings delivery { "A:received", "B:received", "B:send", "A:send" };
    ASSERT_EQ((events.size() - 4) % delivery.size(), 0u);
    // The number of deliveries depends on how TCP splits the data, so the pattern is checked
    // rather than a count. With 16 events, i takes 2, 6 and 10 and stops before the two closed
    // events.
    for (std::size_t i = 2; i + 2 < events.size(); i += delivery.size())
        ASSERT_EQ(Strings(events.begin() + static_cast<long>(i), events.begin() + static_cast<long>(i + 4)), delivery)
            << "at event " << i;

    // Taken down from the users to the used: the owners are already gone, then the chains, then
    // their filters, and the pool last.
    FilterChain::DestroyHandle(clientChain);
    FilterChain::DestroyHandle(serverChain);
    Filter::DestroyHandle(wire);
    Filter::DestroyHandle(a);
    ThreadPool::DestroyHandle(pool);
}

} // namespace
} // namespace Halvrin::Network::Testing
