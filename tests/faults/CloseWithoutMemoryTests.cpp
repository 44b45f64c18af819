// A TCP link must close, and report its close, with no memory left at all: a close
// that fails for want of memory leaves a link open that nobody is told of, also when
// the close is the one that an end of stream asks for on a pool thread.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "Network/Acceptor.h"
#include "Network/Connector.h"
#include "Network/Link.h"
#include "PortZero.h"
#include "Scenarios.h"
#include "System/Diagnostics.h"
#include "System/TestSwitches.h"
#include "System/ThreadPool.h"
#include "TestSupport.h"

namespace Halvrin::Testing::Faults {
namespace {

namespace Net = ::Halvrin::Network;
namespace Switches = ::Halvrin::System::Testing;
namespace ThreadPool = ::Halvrin::System::Threading::ThreadPool;

struct Ends {
    Signal opened;
    Signal closed;
    std::atomic<Net::Link::_Handle*> client { nullptr }; // the first of `clients`
    std::mutex clientsLock;
    std::vector<Net::Link::_Handle*> clients; // every client link, with a reference each
};

Ends& Of(void* userData)
{
    return *static_cast<Ends*>(userData);
}

void Accepted(Net::Acceptor::_Handle*, Net::Link::_Handle* link, void* userData)
{
    // The receive whose end of stream makes the server's link close itself.
    Net::Link::Recv(link, 256);
    Of(userData).opened.Notify();
}

void Connected(Net::Connector::_Handle*, Net::Link::_Handle* link, void* userData)
{
    Net::Link::AddRef(link);
    {
        std::lock_guard<std::mutex> guard(Of(userData).clientsLock);
        Of(userData).clients.push_back(link);
    }
    Net::Link::_Handle* none = nullptr;
    Of(userData).client.compare_exchange_strong(none, link);
    Of(userData).opened.Notify();
}

// Gives back the references that Connected took.
void ReleaseClients(Ends& ends)
{
    std::lock_guard<std::mutex> guard(ends.clientsLock);
    for (Net::Link::_Handle* link : ends.clients)
        Net::Link::Release(link);
    ends.clients.clear();
}

void Ignore(Net::Connector::_Handle*, Net::Link::_Handle*, void*) { }

void ServerClosed(Net::Acceptor::_Handle*, Net::Link::_Handle*, void* userData)
{
    Of(userData).closed.Notify();
}

void ClientClosed(Net::Connector::_Handle*, Net::Link::_Handle*, void* userData)
{
    Of(userData).closed.Notify();
}

// A pool of two threads with an acceptor and a connector whose links report to `ends_`.
class CloseWithoutMemory : public testing::Test {
protected:
    void SetUp() override
    {
        Switches::ResetAll();
        pool_ = ThreadPool::CreateHandle(2);
        ASSERT_NE(pool_, nullptr);
        acceptor_ = Net::Acceptor::CreateHandle(pool_, nullptr);
        connector_ = Net::Connector::CreateHandle(pool_, nullptr);
        ASSERT_NE(acceptor_, nullptr);
        ASSERT_NE(connector_, nullptr);
        Net::Acceptor::SetOnAccepted(acceptor_, Accepted, &ends_);
        Net::Acceptor::SetOnReceived(
            acceptor_, [](Net::Acceptor::_Handle*, Net::Link::_Handle*, void*) {}, nullptr);
        Net::Acceptor::SetOnClosed(acceptor_, ServerClosed, &ends_);
        Net::Connector::SetOnConnected(connector_, Connected, &ends_);
        Net::Connector::SetOnReceived(connector_, Ignore, nullptr);
        Net::Connector::SetOnDisconnected(connector_, ClientClosed, &ends_);
        port_ = StartOnPortZero(acceptor_, "127.0.0.1", true);
        ASSERT_NE(port_, 0);
    }

    void TearDown() override
    {
        Switches::ResetAll();
        ReleaseClients(ends_);
        Net::Connector::DestroyHandle(connector_);
        Net::Acceptor::DestroyHandle(acceptor_);
        ThreadPool::DestroyHandle(pool_);
    }

    // From here no allocation of either heap succeeds, on any thread, and the pool
    // refuses every work item for want of memory for it.
    static void FailEveryAllocation()
    {
        Switches::FailNextAllocationsOnAnyThread(Switches::Heap::MPHeap, 1000000);
        Switches::FailNextAllocationsOnAnyThread(Switches::Heap::SmartHeap, 1000000);
    }

    ThreadPool::_Handle* pool_ = nullptr;
    Net::Acceptor::_Handle* acceptor_ = nullptr;
    Net::Connector::_Handle* connector_ = nullptr;
    unsigned short port_ = 0;
    Ends ends_;
};

TEST_F(CloseWithoutMemory, BothEndsCloseAndReportIt)
{
    ASSERT_TRUE(Net::Connector::Connect(connector_, "127.0.0.1", port_, 10000));
    ASSERT_TRUE(ends_.opened.WaitFor(2));

    FailEveryAllocation();
    bool closed = false;
    EXPECT_NO_THROW(closed = Net::Link::Close(ends_.client));
    EXPECT_TRUE(closed);
    EXPECT_EQ(System::Diagnostics::GetLastError(), Net::ErrorCode::Success);
    EXPECT_TRUE(ends_.closed.WaitFor(2)) << "a close was not reported";
}

// Closes without memory that come while another one's notification is still on its
// way wait for it and are reported after it: every link of both owners is reported
// closed, none twice.
TEST_F(CloseWithoutMemory, ManyLinksCloseAtOnceAndEachIsReported)
{
    constexpr int LinkCount = 8;
    for (int i = 0; i < LinkCount; ++i)
        ASSERT_TRUE(Net::Connector::Connect(connector_, "127.0.0.1", port_, 10000));
    ASSERT_TRUE(ends_.opened.WaitFor(2 * LinkCount));

    std::vector<Net::Link::_Handle*> clients;
    {
        std::lock_guard<std::mutex> guard(ends_.clientsLock);
        clients = ends_.clients;
    }
    FailEveryAllocation();
    for (Net::Link::_Handle* link : clients)
        EXPECT_TRUE(Net::Link::Close(link));
    // The clients' closes end the server's links too, through their receives.
    EXPECT_TRUE(ends_.closed.WaitFor(2 * LinkCount)) << ends_.closed.Count() << " closes reported";
    Switches::ResetAll();

    ReleaseClients(ends_);
    Net::Connector::DestroyHandle(connector_);
    Net::Acceptor::DestroyHandle(acceptor_);
    connector_ = nullptr;
    acceptor_ = nullptr;
    EXPECT_EQ(ends_.closed.Count(), 2 * LinkCount) << "a link was reported closed twice";
}

} // namespace
} // namespace Halvrin::Testing::Faults
