// Peers that reset their connection before the acceptor has taken it: each costs at
// most its own opened and closed callback, nothing else, and the clients that behave
// are all accepted and served. In one case the pool is held while the resets arrive,
// so every link opens on a connection that is already gone; in the other the resets
// race with accepting.
#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "LibraryEnd.h"
#include "Network/Link.h"
#include "ProcessFigures.h"
#include "RawSocket.h"
#include "Reliability.h"
#include "System/Stream.h"
#include "System/ThreadPool.h"

namespace Halvrin::Testing {
namespace {

namespace ThreadPool = ::Halvrin::System::Threading::ThreadPool;

// What the acceptor reported for one link.
struct LinkLog {
    std::atomic<int> opened { 0 };
    std::atomic<int> received { 0 };
    std::atomic<int> closed { 0 };
    std::string data; // written only by the link's own callbacks, which never overlap
};

// The logs of every link, kept past the links themselves.
class LinkLogs {
public:
    LinkLog* Add()
    {
        std::lock_guard<std::mutex> guard(lock_);
        logs_.push_back(std::make_unique<LinkLog>());
        return logs_.back().get();
    }
    // Read once the acceptor is destroyed and no callback runs.
    const std::vector<std::unique_ptr<LinkLog>>& All() const { return logs_; }

private:
    std::mutex lock_;
    std::vector<std::unique_ptr<LinkLog>> logs_;
};

// Holds every worker of a pool in a work item until it is opened, so that what the
// pool is given meanwhile waits.
class PoolHold {
public:
    PoolHold(ThreadPool::_Handle* pool, int workers)
        : workers_(workers)
    {
        for (int i = 0; i < workers; ++i)
            EXPECT_TRUE(ThreadPool::QueueWorkItem(pool, Hold, 0, 0, this));
        EXPECT_TRUE(entered_.WaitFor(workers)) << "the pool's workers were not all held";
    }
    ~PoolHold() { Open(); }
    PoolHold(const PoolHold&) = delete;
    PoolHold& operator=(const PoolHold&) = delete;

    // Lets the workers go and waits until they have left the hold.
    void Open()
    {
        released_.Notify();
        left_.WaitFor(workers_);
    }

private:
    static void Hold(unsigned int, unsigned int, void* context)
    {
        auto* hold = static_cast<PoolHold*>(context);
        hold->entered_.Notify();
        hold->released_.WaitFor(1, Limit(std::chrono::milliseconds(60000)));
        hold->left_.Notify();
    }
    const int workers_;
    Signal entered_;
    Signal released_;
    Signal left_;
};

// A healthy client's greeting, which the server echoes: 13 bytes with its number.
std::string Greeting(int client)
{
    char text[16];
    std::snprintf(text, sizeof(text), "healthy %04d\n", client);
    return text;
}
constexpr std::size_t greetingSize = 13;

struct AbortCase {
    const char* name;
    bool holdPool; // the resets arrive while the pool cannot open links
};

class AbortingPeers : public ::testing::TestWithParam<AbortCase> { };

TEST_P(AbortingPeers, CostOnlyTheirOwnOpenAndCloseAndHealthyClientsAreServed)
{
    constexpr int aborted = 1000;
    constexpr int healthy = 50;
    constexpr unsigned int workers = 2;

    // While the pool is held, every aborted connection stays open on the server's side
    // until its link opens: more than a default limit of 1024 descriptors may allow.
    DescriptorLimit limit;
    ASSERT_TRUE(limit.Raise(4096)) << "the hard limit on descriptors is below 4096";

    LinkLogs logs;
    LinkHooks hooks;
    hooks.opened = [&logs](Net::Link::_Handle* link) {
        LinkLog* log = logs.Add();
        log->opened.fetch_add(1);
        Net::Link::SetData(link, log);
        Net::Link::Recv(link, 256);
    };
    hooks.received = [](Net::Link::_Handle* link) {
        auto* log = static_cast<LinkLog*>(Net::Link::GetData(link));
        log->received.fetch_add(1);
        System::Stream::_Handle* stream = Net::Link::LockReadStream(link);
        char buffer[256];
        for (unsigned int got; (got = System::Stream::Read(stream, buffer, sizeof(buffer))) > 0;)
            log->data.append(buffer, got);
        Net::Link::UnlockReadStream(link);
        // The whole greeting has come: it goes back as it came.
        if (log->data.size() == greetingSize)
            Net::Link::Send(link, log->data.data(), static_cast<unsigned int>(log->data.size()));
        Net::Link::Recv(link, 256);
    };
    hooks.closed
        = [](Net::Link::_Handle* link) { static_cast<LinkLog*>(Net::Link::GetData(link))->closed.fetch_add(1); };
    LibraryEnd server(LibrarySide::Acceptor, hooks, workers, false);
    ASSERT_TRUE(server.Ready());

    {
        std::unique_ptr<PoolHold> hold;
        if (GetParam().holdPool)
            hold = std::make_unique<PoolHold>(server.Pool(), workers);
        for (int i = 0; i < aborted; ++i) {
            RawSocket client = RawSocket::Tcp();
            ASSERT_TRUE(client.Connect(server.Port())) << "client " << i;
            client.Reset();
        }
    }

    // The healthy clients connect together, then each greets and waits for its echo.
    std::vector<RawSocket> clients;
    for (int i = 0; i < healthy; ++i) {
        clients.push_back(RawSocket::Tcp());
        ASSERT_TRUE(clients.back().Connect(server.Port())) << "healthy client " << i;
    }
    int served = 0;
    for (int i = 0; i < healthy; ++i) {
        const std::string greeting = Greeting(i);
        std::string echo(greetingSize, '\0');
        if (clients[i].SendAll(greeting.data(), greeting.size()) && clients[i].ReceiveExactly(echo.data(), echo.size())
            && echo == greeting)
            ++served;
    }
    clients.clear();
    // Every link that was opened is closed by now or soon: the aborted ones by their
    // reset, the healthy ones by their clients' close.
    const bool allClosed = Eventually([&] { return server.Closed() == server.Opened() && server.Opened() >= healthy; });
    server.Destroy();

    int abortedOpened = 0;
    int doubled = 0;
    int strangers = 0;
    std::set<std::string> greeted;
    for (const auto& log : logs.All()) {
        if (log->opened != 1 || log->closed != 1)
            ++doubled;
        if (log->data.empty() && log->received == 0)
            ++abortedOpened;
        else if (log->data.size() != greetingSize || !greeted.insert(log->data).second)
            ++strangers;
    }
    Reliability::Figure(std::string("aborting peers, ") + GetParam().name,
        { { "aborted", aborted }, { "aborted_opened", abortedOpened }, { "healthy", healthy },
            { "healthy_accepted", static_cast<long long>(greeted.size()) }, { "healthy_served", served } });
    EXPECT_TRUE(allClosed) << server.Opened() << " opened, " << server.Closed() << " closed";
    EXPECT_EQ(served, healthy);
    EXPECT_EQ(greeted.size(), static_cast<std::size_t>(healthy));
    EXPECT_LE(abortedOpened, aborted);
    EXPECT_EQ(doubled, 0) << "links with more than one opened or closed callback";
    EXPECT_EQ(strangers, 0) << "links that received what no healthy client sent";
}

INSTANTIATE_TEST_SUITE_P(Resets, AbortingPeers,
    ::testing::Values(AbortCase { "WhileThePoolIsHeld", true }, AbortCase { "RacingTheAccept", false }),
    [](const ::testing::TestParamInfo<AbortCase>& info) { return std::string(info.param.name); });

} // namespace
} // namespace Halvrin::Testing
