// Links with a group of sockets on their one port: every socket holds the port, the
// receives spread over the sockets, replies leave from the one port, and Start, Stop
// and the callback's own Stop treat the group as a whole.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "DatagramTestSupport.h"
#include "Network/DatagramLinkExtensions.h"

namespace Halvrin::Testing::Datagram {
namespace {

using StartStep = ::Halvrin::Network::Impl::DatagramLink::DatagramCore::StartStep;

constexpr unsigned int GroupSize = 4; // the fixture's pool has four threads

// Whether the platform spreads a port over several sockets; without it a group keeps
// one socket.
bool PortSharing()
{
    return Sockets::SO_REUSEPORT != 0;
}

// The descriptors the process has open, to see that a failed start leaves none. Read
// until it matches: another thread of the test program may hold one for a moment.
std::size_t OpenDescriptors()
{
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        ++count;
    return count;
}

// The UDP sockets of the machine bound to `port`, from the system's table. A closed
// socket may hold its port a moment longer (a poll of the io_uring engine keeps its file
// until the removal is submitted on the socket's worker), and a socket still on the
// port would take a share of a new group's datagrams.
int SocketsOnPort(unsigned short port)
{
    std::ifstream table("/proc/net/udp");
    char wanted[8];
    std::snprintf(wanted, sizeof(wanted), ":%04X", port);
    std::string line;
    std::getline(table, line); // the heading
    int count = 0;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local;
        fields >> slot >> local;
        if (local.size() >= 5 && local.compare(local.size() - 5, 5, wanted) == 0)
            ++count;
    }
    return count;
}

class SocketGroupTest : public DatagramTest {
protected:
    void SetUp() override
    {
        DatagramTest::SetUp();
        if (!PortSharing())
            GTEST_SKIP() << "no port sharing here: a group keeps one socket";
    }

    // Starts `link` with a group of `sockets` on `port` (0: one the system picks) and
    // checks that every socket holds the link's port; that port.
    unsigned short StartGroup(DL::_Handle* link, unsigned int sockets, unsigned short port)
    {
        EXPECT_TRUE(DL::SetSocketGroup(link, sockets));
        EXPECT_TRUE(DL::Start(link, port));
        const unsigned short bound = DL::GetLocalPort(link);
        EXPECT_EQ(Diagnostics::GetLastError(), ErrorCode::Success);
        if (port != 0) {
            EXPECT_EQ(bound, port);
        }
        EXPECT_NE(bound, 0);
        auto& core = CoreOf(link);
        EXPECT_EQ(core.SocketCount(), sockets);
        for (unsigned int i = 0; i < sockets; ++i)
            EXPECT_EQ(LocalPort(core.GetSocket(i)), bound) << "socket " << i;
        return bound;
    }

    // Sends one datagram from each of `peers` fresh sockets to `port`, and checks that
    // each comes back whole, from `port`, to the peer that sent it.
    static void EchoFromManyPeers(unsigned short port, int peers)
    {
        std::vector<std::unique_ptr<PlainPeer>> senders;
        for (int i = 0; i < peers; ++i) {
            senders.push_back(std::make_unique<PlainPeer>());
            ASSERT_TRUE(senders.back()->SendTo(port, "datagram " + std::to_string(i)));
        }
        for (int i = 0; i < peers; ++i) {
            std::string echo;
            unsigned short from = 0;
            ASSERT_TRUE(senders[i]->Receive(echo, from)) << "no echo for peer " << i;
            EXPECT_EQ(echo, "datagram " + std::to_string(i));
            EXPECT_EQ(from, port) << "a reply left from another port";
        }
    }
};

// Echoes every datagram from the callback and posts the next receive there.
class Echoer {
public:
    explicit Echoer(DL::_Handle* link)
    {
        DL::ReceivedCallback callback = &Echoer::OnReceived;
        DL::SetOnReceived(link, callback, this);
    }

    std::set<std::thread::id> Threads()
    {
        std::lock_guard<std::mutex> guard(mutex_);
        return threads_;
    }

    std::function<void(DL::_Handle*)> then;
    Signal delivered;

private:
    static void OnReceived(
        DL::_Handle* link, EP::_Handle* const sender, SmartHeap::_Block* block, unsigned int size, void* data)
    {
        auto* self = static_cast<Echoer*>(data);
        {
            std::lock_guard<std::mutex> guard(self->mutex_);
            self->threads_.insert(std::this_thread::get_id());
        }
        DL::Send(link, sender, block, size);
        DL::Recv(link, 256);
        if (self->then)
            self->then(link);
        self->delivered.Notify();
    }

    std::mutex mutex_;
    std::set<std::thread::id> threads_;
};

struct GroupPort {
    const char* name;
    bool fixed;
};

class GroupStartTest : public SocketGroupTest, public ::testing::WithParamInterface<GroupPort> { };

TEST_P(GroupStartTest, EverySocketHoldsThePortAndManySendersAreAllAnsweredFromIt)
{
    DL::_Handle* link = NewLink();
    Echoer echoer(link);
    const unsigned short port = StartGroup(link, GroupSize, GetParam().fixed ? FreeUdpPort() : 0);
    // Posted from outside any callback, the receives go round the sockets.
    for (unsigned int i = 0; i < 3 * GroupSize; ++i)
        ASSERT_TRUE(DL::Recv(link, 256));
    auto& core = CoreOf(link);
    for (unsigned int i = 0; i < GroupSize; ++i)
        EXPECT_EQ(core.PendingReceives(i), 3u) << "socket " << i;

    EchoFromManyPeers(port, 48);
    // The sockets are served by different threads of the pool.
    EXPECT_GT(echoer.Threads().size(), 1u);
    // Each callback's receive took the place of the one it was called for, on its socket.
    EXPECT_TRUE(Eventually([&] {
        for (unsigned int i = 0; i < GroupSize; ++i) {
            if (core.PendingReceives(i) != 3)
                return false;
        }
        return true;
    }));
    DL::DestroyHandle(link);
    EXPECT_EQ(BlocksInUse(), 0);
}

INSTANTIATE_TEST_SUITE_P(Ports, GroupStartTest,
    ::testing::Values(GroupPort { "FixedPort", true }, GroupPort { "PortZero", false }),
    [](const ::testing::TestParamInfo<GroupPort>& info) { return info.param.name; });

TEST_F(SocketGroupTest, AReceiveGoesToTheSocketWithTheFewestEvenFromAnotherSocketsCallback)
{
    DL::_Handle* link = NewLink();
    Collector collector;
    ASSERT_TRUE(collector.Register(link));
    // The callback of the one datagram posts two receives: the first takes the place
    // of the delivered one, and every socket keeps at least one.
    collector.then = [&](DL::_Handle* self, const Received&) {
        DL::Recv(self, 64);
        DL::Recv(self, 64);
    };
    const unsigned short port = StartGroup(link, 2, 0);
    ASSERT_TRUE(DL::Recv(link, 64));
    ASSERT_TRUE(DL::Recv(link, 64));
    PlainPeer peer;
    ASSERT_TRUE(peer.SendTo(port, "one"));
    ASSERT_TRUE(collector.signal.WaitFor(1));
    auto& core = CoreOf(link);
    EXPECT_TRUE(Eventually([&] { return core.PendingReceives(0) + core.PendingReceives(1) == 3; }));
    EXPECT_GE(core.PendingReceives(0), 1u);
    EXPECT_GE(core.PendingReceives(1), 1u);
    DL::DestroyHandle(link);
    EXPECT_EQ(BlocksInUse(), 0);
}

// Receives made in a callback stay on the socket that delivered, on the callback's
// thread, while every other socket still has one: moving them to a socket that merely
// has fewer would hand that socket's traffic to this thread.
TEST_F(SocketGroupTest, ACallbacksReceivesStayOnItsSocketWhileTheOthersHaveSome)
{
    DL::_Handle* link = NewLink();
    Collector collector;
    ASSERT_TRUE(collector.Register(link));
    // The first takes the place of the delivered receive; the other two stay as well.
    collector.then = [&](DL::_Handle* self, const Received&) {
        for (int i = 0; i < 3; ++i)
            DL::Recv(self, 64);
    };
    const unsigned short port = StartGroup(link, 2, 0);
    for (int i = 0; i < 4; ++i)
        ASSERT_TRUE(DL::Recv(link, 64));
    auto& core = CoreOf(link);
    ASSERT_EQ(core.PendingReceives(0), 2u);
    ASSERT_EQ(core.PendingReceives(1), 2u);
    PlainPeer peer;
    ASSERT_TRUE(peer.SendTo(port, "one"));
    ASSERT_TRUE(collector.signal.WaitFor(1));
    EXPECT_TRUE(Eventually([&] {
        const unsigned int first = core.PendingReceives(0);
        const unsigned int second = core.PendingReceives(1);
        return std::max(first, second) == 4u && std::min(first, second) == 2u;
    })) << core.PendingReceives(0)
        << " and " << core.PendingReceives(1);
    DL::DestroyHandle(link);
    EXPECT_EQ(BlocksInUse(), 0);
}

TEST_F(SocketGroupTest, StopClosesEverySocketAndTheGroupStartsAgain)
{
    DL::_Handle* link = NewLink();
    Echoer echoer(link);
    const std::size_t descriptors = OpenDescriptors();
    for (const bool fixed : { true, false }) {
        const unsigned short wanted = fixed ? FreeUdpPort() : 0;
        for (int round = 1; round <= 2; ++round) {
            SCOPED_TRACE(std::string(fixed ? "fixed port" : "port 0") + ", round " + std::to_string(round));
            const unsigned short port = StartGroup(link, GroupSize, wanted);
            for (unsigned int i = 0; i < 2 * GroupSize; ++i)
                ASSERT_TRUE(DL::Recv(link, 256));
            EchoFromManyPeers(port, 16);
            ASSERT_TRUE(DL::Stop(link));
            EXPECT_TRUE(Eventually([&] { return SocketsOnPort(port) == 0; }));
            // Every receive still posted has ended with the Stop, on every socket.
            EXPECT_EQ(BlocksInUse(), 0);
            EXPECT_TRUE(Eventually([&] { return OpenDescriptors() == descriptors; }))
                << OpenDescriptors() << " open, " << descriptors << " before";
            EXPECT_EQ(CoreOf(link).SocketCount(), 0u);
            const LoopbackEndpoint to(port);
            EXPECT_FALSE(DL::Send(link, to.Get(), "x", 1));
            EXPECT_EQ(Diagnostics::GetLastError(), ErrorCode::NotStarted);
        }
    }
    DL::DestroyHandle(link);
}

TEST_F(SocketGroupTest, StopFromTheCallbackEndsTheReceivesOfEverySocket)
{
    DL::_Handle* link = NewLink();
    Echoer echoer(link);
    std::atomic<int> stops { 0 };
    echoer.then = [&](DL::_Handle* self) {
        if (stops++ == 0) {
            EXPECT_TRUE(DL::Stop(self));
        }
    };
    const unsigned short port = StartGroup(link, GroupSize, 0);
    for (unsigned int i = 0; i < 2 * GroupSize; ++i)
        ASSERT_TRUE(DL::Recv(link, 256));
    PlainPeer peer;
    ASSERT_TRUE(peer.SendTo(port, "stop"));
    ASSERT_TRUE(echoer.delivered.WaitFor(1));
    EXPECT_TRUE(Eventually([&] { return BlocksInUse() == 0; }));
    EXPECT_EQ(DL::GetLocalPort(link), 0);
    EXPECT_EQ(Diagnostics::GetLastError(), ErrorCode::NotStarted);

    echoer.then = nullptr;
    const unsigned short again = StartGroup(link, GroupSize, 0);
    for (unsigned int i = 0; i < 2 * GroupSize; ++i)
        ASSERT_TRUE(DL::Recv(link, 256));
    EchoFromManyPeers(again, 16);
    DL::DestroyHandle(link);
    EXPECT_EQ(BlocksInUse(), 0);
}

TEST_F(SocketGroupTest, TheGroupIsChosenWhileStoppedAndAppliesAtTheNextStart)
{
    DL::_Handle* link = NewLink();
    auto& core = CoreOf(link);
    ASSERT_TRUE(DL::Start(link, 0));
    EXPECT_EQ(core.SocketCount(), 1u);
    EXPECT_FALSE(DL::SetSocketGroup(link, 2));
    EXPECT_EQ(Diagnostics::GetLastError(), ErrorCode::AlreadyStarted);
    ASSERT_TRUE(DL::Stop(link));

    struct Case {
        unsigned int asked;
        unsigned int opened;
    };
    for (const Case& row : { Case { 2, 2 }, Case { 0, GroupSize }, Case { 1, 1 }, Case { 64, 64 } }) {
        SCOPED_TRACE(row.asked);
        ASSERT_TRUE(DL::SetSocketGroup(link, row.asked));
        EXPECT_EQ(Diagnostics::GetLastError(), ErrorCode::Success);
        ASSERT_TRUE(DL::StartOnAnyPort(link));
        EXPECT_EQ(core.SocketCount(), row.opened);
        EXPECT_NE(DL::GetLocalPort(link), 0);
        ASSERT_TRUE(DL::Stop(link));
    }
    EXPECT_FALSE(DL::SetSocketGroup(link, 65));
    EXPECT_EQ(Diagnostics::GetLastError(), ErrorCode::InvalidArgument);
    DL::DestroyHandle(link);
}

// A start that fails at any step of any socket of the group closes every socket it
// opened and leaves the link stopped; the next start works.
struct FailingStep {
    unsigned int socket;
    StartStep step;
    unsigned int code;
};

class GroupStartFaultTest : public SocketGroupTest, public ::testing::WithParamInterface<bool> { };

TEST_P(GroupStartFaultTest, AStartThatFailsHalfWayUndoesEverySocket)
{
    const FailingStep steps[] = {
        { 0, StartStep::Create, ErrorCode::InvalidSocket },
        { 1, StartStep::Create, ErrorCode::InvalidSocket },
        { 1, StartStep::Options, ErrorCode::SocketOptionFailed },
        { 2, StartStep::Bind, ErrorCode::BindFailed },
        { 1, StartStep::PoolBind, ErrorCode::Failed },
        { 2, StartStep::PoolBind, ErrorCode::Failed },
    };
    DL::_Handle* link = NewLink();
    Echoer echoer(link);
    auto& core = CoreOf(link);
    ASSERT_TRUE(DL::SetSocketGroup(link, 3));
    const unsigned short wanted = GetParam() ? FreeUdpPort() : 0;
    const std::size_t descriptors = OpenDescriptors();
    for (const FailingStep& row : steps) {
        SCOPED_TRACE("socket " + std::to_string(row.socket) + ", step " + std::to_string(static_cast<int>(row.step)));
        core.FailStartStepForTesting(row.socket * 4 + static_cast<unsigned int>(row.step) + 1);
        EXPECT_FALSE(DL::Start(link, wanted));
        EXPECT_EQ(Diagnostics::GetLastError(), row.code);
        EXPECT_TRUE(Eventually([&] { return OpenDescriptors() == descriptors; }))
            << OpenDescriptors() << " open, " << descriptors << " before";
        EXPECT_EQ(core.SocketCount(), 0u);
        EXPECT_FALSE(DL::Recv(link, 64));
        EXPECT_EQ(Diagnostics::GetLastError(), ErrorCode::NotStarted);
        EXPECT_FALSE(DL::Stop(link));
        EXPECT_EQ(Diagnostics::GetLastError(), ErrorCode::NotStarted);
        if (wanted != 0) {
            EXPECT_TRUE(Eventually([&] { return SocketsOnPort(wanted) == 0; }));
        }
    }
    core.FailStartStepForTesting(0);
    const unsigned short port = StartGroup(link, 3, wanted);
    for (int i = 0; i < 6; ++i)
        ASSERT_TRUE(DL::Recv(link, 256));
    EchoFromManyPeers(port, 12);
    DL::DestroyHandle(link);
    EXPECT_TRUE(Eventually([&] { return OpenDescriptors() == descriptors; }))
        << OpenDescriptors() << " open, " << descriptors << " before";
    EXPECT_EQ(BlocksInUse(), 0);
}

INSTANTIATE_TEST_SUITE_P(Ports, GroupStartFaultTest, ::testing::Bool(),
    [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "FixedPort" : "PortZero"; });

} // namespace
} // namespace Halvrin::Testing::Datagram
