// A statistics filter: it counts, for every link of a connector or acceptor, the bytes
// and the messages that pass in each direction, without the program's callbacks doing
// anything for it.
//
// A message here is one data event: one Link::Send on the way out, one receive handed
// on on the way in. The counters of a link live in an attribute of the link, made when
// the link opens and freed by the link's release function when the link is destroyed,
// so the program can read them at any time while it holds the link (LinkStatisticsOf).
// When a link closes, its counts are added to the filter's totals. One filter serves
// every link of its chain at once; the hooks of one link run one at a time, but the
// program may read a link's counters from any thread, so they are atomic.
//
// The program sets up an echo server and a client on loopback, each with a chain holding
// a statistics filter, sends messages of many sizes, waits for the echo, and checks that
// both filters counted exactly what went through them.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <vector>

#include "ExampleSupport.h"
#include "Network/Acceptor.h"
#include "Network/Connector.h"
#include "Network/Endpoint.h"
#include "Network/Filter.h"
#include "Network/FilterChain.h"
#include "Network/Link.h"
#include "System/Diagnostics.h"
#include "System/SmartHeap.h"
#include "System/Stream.h"
#include "System/ThreadPool.h"

namespace Network = Halvrin::Network;
namespace Stream = Halvrin::System::Stream;
namespace ThreadPool = Halvrin::System::Threading::ThreadPool;
using Block = Halvrin::System::SmartHeap::_Block;

namespace {

// ---------------------------------------------------------------------------------------
// The statistics filter

constexpr const char* StatisticsAttribute = "Statistics.Counters";

struct Direction {
    std::atomic<unsigned long long> messages { 0 };
    std::atomic<unsigned long long> bytes { 0 };

    void Count(unsigned int size)
    {
        messages.fetch_add(1, std::memory_order_relaxed);
        bytes.fetch_add(size, std::memory_order_relaxed);
    }
};

struct LinkStatistics {
    Direction sent;
    Direction received;
};

// The filter's own record: the totals of the links that have closed.
struct StatisticsTotals {
    std::atomic<unsigned long long> links { 0 };
    LinkStatistics closedLinks;
};

void FreeLinkStatistics(Network::Link::_Handle*, void* statistics)
{
    delete static_cast<LinkStatistics*>(statistics);
}

// The counters of a link whose opened event passed a statistics filter; null for any
// other. Valid while the caller holds the link.
const LinkStatistics* LinkStatisticsOf(Network::Link::_Handle* link)
{
    void* statistics = nullptr;
    return Network::Link::FindAttribute(link, StatisticsAttribute, &statistics)
        ? static_cast<const LinkStatistics*>(statistics)
        : nullptr;
}

LinkStatistics* CountersOf(Network::Link::_Handle* link)
{
    return const_cast<LinkStatistics*>(LinkStatisticsOf(link));
}

void StatisticsOpened(Network::Filter::_Handle* next, Network::Link::_Handle* link, void*)
{
    // A link that cannot have its counters is still served; it is only not counted.
    auto* statistics = new LinkStatistics;
    // The release function is handed its user data, not the value: both name the
    // same record.
    const Network::Link::ReleaseFunction release = &FreeLinkStatistics;
    if (!Network::Link::AddAttribute(link, StatisticsAttribute, statistics, release, statistics))
        delete statistics;
    Network::Filter::DoOnLinkOpened(next, link);
}

void StatisticsSend(
    Network::Filter::_Handle* prev, Network::Link::_Handle* link, Block* block, unsigned int size, void*)
{
    if (LinkStatistics* statistics = CountersOf(link))
        statistics->sent.Count(size);
    Network::Filter::DoOnSend(prev, link, block, size);
}

void StatisticsReceived(
    Network::Filter::_Handle* next, Network::Link::_Handle* link, Block* block, unsigned int size, void*)
{
    if (LinkStatistics* statistics = CountersOf(link))
        statistics->received.Count(size);
    Network::Filter::DoOnReceived(next, link, block, size);
}

// The counts of a closing link join the totals; nothing of this link passes the filter
// after its closed event. The counters themselves stay readable until the link is gone.
void StatisticsClosed(Network::Filter::_Handle* prev, Network::Link::_Handle* link, void* data)
{
    auto* totals = static_cast<StatisticsTotals*>(data);
    if (const LinkStatistics* statistics = LinkStatisticsOf(link)) {
        totals->closedLinks.sent.messages += statistics->sent.messages;
        totals->closedLinks.sent.bytes += statistics->sent.bytes;
        totals->closedLinks.received.messages += statistics->received.messages;
        totals->closedLinks.received.bytes += statistics->received.bytes;
        ++totals->links;
    }
    Network::Filter::DoOnLinkClosed(prev, link);
}

Network::Filter::_Handle* CreateStatisticsFilter(StatisticsTotals& totals)
{
    Network::Filter::_Handle* filter = Network::Filter::CreateHandle();
    if (filter == nullptr)
        return nullptr;
    Network::Filter::SetOnLinkOpened(filter, &StatisticsOpened, &totals);
    Network::Filter::SetOnLinkClosed(filter, &StatisticsClosed, &totals);
    Network::Filter::SetOnSend(filter, &StatisticsSend, &totals);
    Network::Filter::SetOnReceived(filter, &StatisticsReceived, &totals);
    return filter;
}

// ---------------------------------------------------------------------------------------
// The program: an echo server and a client, each with a chain holding a statistics filter

constexpr unsigned int ReceiveSize = 8 * 1024;
constexpr unsigned int MessageCount = 300;

unsigned int MessageSize(unsigned int index)
{
    return 1 + index * 97 % 20000;
}

std::vector<unsigned char> TakeReadStream(Network::Link::_Handle* link)
{
    std::vector<unsigned char> bytes;
    Stream::_Handle* stream = Network::Link::LockReadStream(link);
    bytes.resize(Stream::GetSize(stream));
    Stream::Read(stream, bytes.data(), static_cast<unsigned int>(bytes.size()));
    Network::Link::UnlockReadStream(link);
    return bytes;
}

// The server echoes what each receive brought, in one send, and remembers its link so
// that the program can read the link's counters.
struct Server {
    std::mutex mutex;
    Network::Link::_Handle* link = nullptr; // a reference of our own
    unsigned long long echoSends = 0;
};

void ServerAccepted(Network::Acceptor::_Handle*, Network::Link::_Handle* link, void* data)
{
    auto* server = static_cast<Server*>(data);
    Network::Link::AddRef(link);
    {
        std::lock_guard<std::mutex> guard(server->mutex);
        server->link = link;
    }
    Network::Link::Recv(link, ReceiveSize);
}

void ServerReceived(Network::Acceptor::_Handle*, Network::Link::_Handle* link, void* data)
{
    auto* server = static_cast<Server*>(data);
    const std::vector<unsigned char> bytes = TakeReadStream(link);
    if (!bytes.empty()) {
        // Counted before the send: once the client has the whole echo, the count is
        // final.
        {
            std::lock_guard<std::mutex> guard(server->mutex);
            ++server->echoSends;
        }
        Network::Link::Send(link, bytes.data(), static_cast<unsigned int>(bytes.size()));
    }
    Network::Link::Recv(link, ReceiveSize);
}

void ServerClosed(Network::Acceptor::_Handle*, Network::Link::_Handle*, void*) { }

struct Client {
    std::mutex mutex;
    std::condition_variable changed;
    Network::Link::_Handle* link = nullptr; // a reference of our own
    unsigned long long echoed = 0;
    unsigned long long receives = 0;
    bool closed = false;
};

void ClientConnected(Network::Connector::_Handle*, Network::Link::_Handle* link, void* data)
{
    auto* client = static_cast<Client*>(data);
    Network::Link::AddRef(link);
    Network::Link::Recv(link, ReceiveSize);
    std::lock_guard<std::mutex> guard(client->mutex);
    client->link = link;
    client->changed.notify_all();
}

void ClientReceived(Network::Connector::_Handle*, Network::Link::_Handle* link, void* data)
{
    auto* client = static_cast<Client*>(data);
    const std::vector<unsigned char> bytes = TakeReadStream(link);
    Network::Link::Recv(link, ReceiveSize);
    std::lock_guard<std::mutex> guard(client->mutex);
    client->echoed += bytes.size();
    ++client->receives;
    client->changed.notify_all();
}

void ClientDisconnected(Network::Connector::_Handle*, Network::Link::_Handle*, void* data)
{
    auto* client = static_cast<Client*>(data);
    std::lock_guard<std::mutex> guard(client->mutex);
    client->closed = true;
    client->changed.notify_all();
}

template <class Condition> bool WaitFor(Client& client, Condition condition)
{
    std::unique_lock<std::mutex> guard(client.mutex);
    return client.changed.wait_for(guard, std::chrono::seconds(30), condition);
}

void PrintLink(const char* side, Network::Link::_Handle* link)
{
    char address[16] = {};
    unsigned short port = 0;
    Network::Endpoint::_Handle* remote = Network::Link::GetRemoteEndpoint(link);
    Network::Endpoint::GetIPAddress(remote, address, sizeof(address));
    Network::Endpoint::GetPort(remote, &port);
    const LinkStatistics* statistics = LinkStatisticsOf(link);
    if (statistics == nullptr) {
        std::printf("%s link to %s:%u: no counters\n", side, address, port);
        return;
    }
    std::printf("%s link to %s:%u: sent %llu messages, %llu bytes; received %llu messages, %llu bytes\n", side, address,
        port, statistics->sent.messages.load(), statistics->sent.bytes.load(), statistics->received.messages.load(),
        statistics->received.bytes.load());
}

// What the counters of one link must show: every byte the link carried, and as many
// messages as sends and receives.
bool Counted(const LinkStatistics* statistics, unsigned long long sends, unsigned long long bytesSent,
    unsigned long long receives, unsigned long long bytesReceived)
{
    return statistics != nullptr && statistics->sent.messages == sends && statistics->sent.bytes == bytesSent
        && statistics->received.messages == receives && statistics->received.bytes == bytesReceived;
}

} // namespace

int main()
{
    std::printf("A statistics filter: bytes and messages per link and direction\n\n");
    ThreadPool::_Handle* pool = ThreadPool::CreateHandle(4);
    StatisticsTotals serverTotals;
    StatisticsTotals clientTotals;
    Network::Filter::_Handle* serverStatistics = CreateStatisticsFilter(serverTotals);
    Network::Filter::_Handle* clientStatistics = CreateStatisticsFilter(clientTotals);
    Network::FilterChain::_Handle* serverChain = Network::FilterChain::CreateHandle();
    Network::FilterChain::_Handle* clientChain = Network::FilterChain::CreateHandle();
    if (pool == nullptr || serverStatistics == nullptr || clientStatistics == nullptr || serverChain == nullptr
        || clientChain == nullptr || !Network::FilterChain::Add(serverChain, "statistics", serverStatistics)
        || !Network::FilterChain::Add(clientChain, "statistics", clientStatistics)) {
        std::printf("could not set up the pool, the filters and their chains\n");
        return 1;
    }

    Server server;
    Network::Acceptor::_Handle* acceptor = Network::Acceptor::CreateHandle(pool, serverChain);
    Network::Acceptor::SetOnAccepted(acceptor, &ServerAccepted, &server);
    Network::Acceptor::SetOnReceived(acceptor, &ServerReceived, &server);
    Network::Acceptor::SetOnClosed(acceptor, &ServerClosed, &server);
    const unsigned short port = Example::StartOnPortZero(acceptor);
    if (port == 0) {
        std::printf("the echo server could not start (error %u)\n", Halvrin::System::Diagnostics::GetLastError());
        return 1;
    }
    std::printf("echo server with a statistics filter listening on 127.0.0.1:%u\n", port);

    Client client;
    Network::Connector::_Handle* connector = Network::Connector::CreateHandle(pool, clientChain);
    Network::Connector::SetOnConnected(connector, &ClientConnected, &client);
    Network::Connector::SetOnReceived(connector, &ClientReceived, &client);
    Network::Connector::SetOnDisconnected(connector, &ClientDisconnected, &client);
    bool ok = Network::Connector::Connect(connector, "127.0.0.1", port, 5000)
        && WaitFor(client, [&] { return client.link != nullptr; });
    if (!ok) {
        std::printf("the client could not connect (error %u)\n", Halvrin::System::Diagnostics::GetLastError());
        return 1;
    }

    unsigned long long bytes = 0;
    for (unsigned int i = 0; i < MessageCount; ++i) {
        const std::vector<unsigned char> message(MessageSize(i), static_cast<unsigned char>(i));
        ok = Network::Link::Send(client.link, message.data(), static_cast<unsigned int>(message.size())) && ok;
        bytes += message.size();
    }
    ok = WaitFor(client, [&] { return client.echoed >= bytes || client.closed; }) && ok;
    std::printf("client sent %u messages, %llu bytes; the server echoed them in %llu sends\n\n", MessageCount, bytes,
        server.echoSends);

    // While the links are open, their counters are read through the links.
    Network::Link::_Handle* serverLink = nullptr;
    unsigned long long serverSends = 0;
    {
        std::lock_guard<std::mutex> guard(server.mutex);
        serverLink = server.link;
        serverSends = server.echoSends;
    }
    PrintLink("client", client.link);
    PrintLink("server", serverLink);
    ok = ok && serverLink != nullptr
        && Counted(LinkStatisticsOf(client.link), MessageCount, bytes, client.receives, bytes)
        // The server sent once for each receive it was handed.
        && Counted(LinkStatisticsOf(serverLink), serverSends, bytes, serverSends, bytes);

    // Our references go back before the owners are destroyed, which keep the links
    // until their closed events have passed the filters.
    Network::Link::Close(client.link);
    ok = WaitFor(client, [&] { return client.closed; }) && ok;
    Network::Link::Release(client.link);
    Network::Link::Release(serverLink);
    Network::Connector::DestroyHandle(connector);
    Network::Acceptor::DestroyHandle(acceptor);
    ThreadPool::DestroyHandle(pool);

    std::printf("\ntotals of the closed links: client %llu link(s), %llu bytes each way; server %llu link(s), "
                "%llu bytes each way\n",
        clientTotals.links.load(), clientTotals.closedLinks.sent.bytes.load(), serverTotals.links.load(),
        serverTotals.closedLinks.received.bytes.load());
    ok = ok && clientTotals.links == 1 && serverTotals.links == 1 && clientTotals.closedLinks.sent.bytes == bytes
        && clientTotals.closedLinks.received.bytes == bytes && serverTotals.closedLinks.sent.bytes == bytes
        && serverTotals.closedLinks.received.bytes == bytes;

    Network::FilterChain::DestroyHandle(clientChain);
    Network::FilterChain::DestroyHandle(serverChain);
    Network::Filter::DestroyHandle(clientStatistics);
    Network::Filter::DestroyHandle(serverStatistics);
    std::printf("\n%s\n", ok ? "Both filters counted every byte and message." : "Something failed; see above.");
    return ok ? 0 : 1;
}
