// Starting and stopping: the socket each Start opens, the codes of the refusals, and
// the wait of Stop and DestroyHandle for the receives still outstanding, every time
// the link is stopped.
#include "DatagramTestSupport.h"

namespace Halvrin::Testing::Datagram {
namespace {

using LifecycleTest = DatagramTest;

bool ReusesAddress(Sockets::SOCKET socket)
{
    int value = 0;
    int length = sizeof(value);
    return Sockets::getsockopt(
               socket, Sockets::SOL_SOCKET, Sockets::SO_REUSEADDR, reinterpret_cast<char*>(&value), &length)
        == 0
        && value != 0;
}

// One round trip through a started link: a plain peer sends, the link receives and
// answers, the peer gets the answer from the link's port.
void ExpectRoundTrip(DL::_Handle* link, Collector& collector, unsigned short linkPort, int expectedCount)
{
    PlainPeer peer;
    ASSERT_TRUE(DL::Recv(link, 64));
    ASSERT_TRUE(peer.SendTo(linkPort, "ping"));
    ASSERT_TRUE(collector.signal.WaitFor(expectedCount)) << "the link did not receive";
    const LoopbackEndpoint back(peer.Port());
    ASSERT_TRUE(DL::Send(link, back.Get(), "pong", 4));
    std::string answer;
    unsigned short from = 0;
    ASSERT_TRUE(peer.Receive(answer, from));
    EXPECT_EQ(answer, "pong");
    EXPECT_EQ(from, linkPort);
}

struct StartCase {
    const char* name;
    bool fixedPort;
};

class StartTest : public LifecycleTest, public ::testing::WithParamInterface<StartCase> { };

TEST_P(StartTest, StartsTwiceAfterStopWithANewSocketEachTime)
{
    DL::_Handle* link = NewLink();
    Collector collector;
    ASSERT_TRUE(collector.Register(link));
    const unsigned short port = GetParam().fixedPort ? FreeUdpPort() : 0;
    [[maybe_unused]] Sockets::SOCKET previous = Sockets::INVALID_SOCKET;
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(DL::Start(link, port));
        EXPECT_EQ(Diagnostics::GetLastError(), ErrorCode::Success);
        const Sockets::SOCKET socket = CoreOf(link).GetSocket();
#if !defined(_WIN32)
        // Winsock gives a closed socket's handle value to the next socket, so there the
        // value does not tell the two sockets apart; the Linux layer's handles do.
        EXPECT_NE(socket, previous);
#endif
        previous = socket;
        if (GetParam().fixedPort) {
            EXPECT_EQ(LocalPort(socket), port);
            EXPECT_TRUE(ReusesAddress(socket));
        } else {
            EXPECT_EQ(LocalPort(socket), 0) << "port 0 leaves the socket unbound";
            EXPECT_FALSE(ReusesAddress(socket));
        }

        EXPECT_FALSE(DL::Start(link, port));
        EXPECT_EQ(Diagnostics::GetLastError(), ErrorCode::AlreadyStarted);
        EXPECT_EQ(CoreOf(link).GetSocket(), socket) << "the running socket stays";

        unsigned short linkPort = port;
        if (!GetParam().fixedPort) {
            // The first send gives an unbound socket its port.
            PlainPeer sink;
            const LoopbackEndpoint to(sink.Port());
            ASSERT_TRUE(DL::Send(link, to.Get(), "hello", 5));
            std::string got;
            unsigned short from = 0;
            ASSERT_TRUE(sink.Receive(got, from));
            linkPort = from;
            EXPECT_EQ(LocalPort(socket), from);
        }
        ExpectRoundTrip(link, collector, linkPort, round);

        ASSERT_TRUE(DL::Stop(link));
        EXPECT_EQ(CoreOf(link).GetSocket(), Sockets::INVALID_SOCKET);
        EXPECT_FALSE(DL::Stop(link));
        EXPECT_EQ(Diagnostics::GetLastError(), ErrorCode::NotStarted);
        EXPECT_FALSE(DL::Recv(link, 16));
        EXPECT_EQ(Diagnostics::GetLastError(), ErrorCode::NotStarted);
        const LoopbackEndpoint anywhere(9);
        EXPECT_FALSE(DL::Send(link, anywhere.Get(), "x", 1));
        EXPECT_EQ(Diagnostics::GetLastError(), ErrorCode::NotStarted);
    }
    DL::DestroyHandle(link);
    EXPECT_EQ(BlocksInUse(), 0);
}

INSTANTIATE_TEST_SUITE_P(Ports, StartTest,
    ::testing::Values(StartCase { "PortZero", false }, StartCase { "FixedPort", true }),
    [](const ::testing::TestParamInfo<StartCase>& info) { return std::string(info.param.name); });

TEST_F(LifecycleTest, StopOfALinkNeverStartedIsRefused)
{
    DL::_Handle* link = NewLink();
    EXPECT_FALSE(DL::Stop(link));
    EXPECT_EQ(Diagnostics::GetLastError(), ErrorCode::NotStarted);
    DL::DestroyHandle(link);
    EXPECT_EQ(Diagnostics::GetLastError(), ErrorCode::Success);
}

TEST_F(LifecycleTest, AFixedPortThatIsTakenFailsToBindAndLeavesTheLinkStopped)
{
    // A socket bound without address reuse keeps the port to itself.
    PlainPeer holder;
    DL::_Handle* link = NewLink();
    EXPECT_FALSE(DL::Start(link, holder.Port()));
    EXPECT_EQ(Diagnostics::GetLastError(), ErrorCode::BindFailed);
    EXPECT_EQ(CoreOf(link).GetSocket(), Sockets::INVALID_SOCKET);
    EXPECT_FALSE(DL::Stop(link));
    EXPECT_EQ(Diagnostics::GetLastError(), ErrorCode::NotStarted);
    EXPECT_TRUE(DL::Start(link, 0)) << "a failed start can be followed by a good one";
    DL::DestroyHandle(link);
}

// Every Stop, also after several Start and Stop pairs, returns only once each of the
// receives still outstanding has completed: their blocks are back when it returns. The
// receives cut off by the close deliver nothing.
TEST_F(LifecycleTest, EveryStopWaitsForTheReceivesOutstanding)
{
    DL::_Handle* link = NewLink();
    Collector collector;
    ASSERT_TRUE(collector.Register(link));
    for (int round = 1; round <= 5; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(DL::Start(link, 0));
        // Stop right after Start, with nothing posted, returns at once.
        if (round == 3) {
            ASSERT_TRUE(DL::Stop(link));
            ASSERT_TRUE(DL::Start(link, 0));
        }
        for (int i = 0; i < 8; ++i)
            ASSERT_TRUE(DL::Recv(link, 1024));
        EXPECT_EQ(BlocksInUse(), 8);
        ASSERT_TRUE(DL::Stop(link));
        EXPECT_EQ(Diagnostics::GetLastError(), ErrorCode::Success);
        EXPECT_EQ(BlocksInUse(), 0) << "Stop returned before its receives had completed";
    }
    EXPECT_EQ(collector.signal.Count(), 0);
    DL::DestroyHandle(link);
}

TEST_F(LifecycleTest, DestroyOfAStartedLinkStopsItAndWaits)
{
    DL::_Handle* link = NewLink();
    Collector collector;
    ASSERT_TRUE(collector.Register(link));
    ASSERT_TRUE(DL::Start(link, 0));
    for (int i = 0; i < 16; ++i)
        ASSERT_TRUE(DL::Recv(link, 512));
    DL::DestroyHandle(link);
    EXPECT_EQ(Diagnostics::GetLastError(), ErrorCode::Success);
    EXPECT_EQ(BlocksInUse(), 0);
    EXPECT_EQ(collector.signal.Count(), 0);
}

TEST_F(LifecycleTest, CreationWithoutAPoolFailsAndConfigIsNotOffered)
{
    EXPECT_EQ(DL::CreateHandle(nullptr), nullptr);
    EXPECT_EQ(Diagnostics::GetLastError(), ErrorCode::Failed);

    DL::_Handle* link = NewLink();
    EXPECT_EQ(Diagnostics::GetLastError(), ErrorCode::Success);
    EXPECT_EQ(DL::GetConfig(link), nullptr);
    EXPECT_EQ(Diagnostics::GetLastError(), ErrorCode::NotSupported);
    DL::DestroyHandle(link);
}

TEST_F(LifecycleTest, CreationThatRunsOutOfMemoryFailsCleanly)
{
    const long allocations = Switches::LiveHeapAllocations();
    Switches::FailNextAllocations(Switches::Heap::MPHeap, 1);
    EXPECT_EQ(DL::CreateHandle(pool), nullptr);
    EXPECT_EQ(Diagnostics::GetLastError(), ErrorCode::OutOfMemory);
    EXPECT_EQ(Switches::LiveHeapAllocations(), allocations);
}

} // namespace
} // namespace Halvrin::Testing::Datagram
