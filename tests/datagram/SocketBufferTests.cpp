// The receive and send buffer sizes a link asks for: every socket of a plain link and
// of a group gets them at each start, 0 keeps the system's default, they are chosen
// while stopped and stay across restarts, and a start that fails on its options
// leaves the link stopped.
#include <climits>
#include <fstream>

#include "DatagramTestSupport.h"
#include "Network/DatagramLinkExtensions.h"

namespace Halvrin::Testing::Datagram {
namespace {

using StartStep = ::Halvrin::Network::Impl::DatagramLink::DatagramCore::StartStep;

constexpr unsigned int KiB = 1024;

// A buffer size of `socket` as getsockopt reads it back; -1 when it cannot be read.
int BufferOf(Sockets::SOCKET socket, int option)
{
    int value = 0;
    int length = static_cast<int>(sizeof(value));
    if (Sockets::getsockopt(socket, Sockets::SOL_SOCKET, option, reinterpret_cast<char*>(&value), &length) != 0)
        return -1;
    return value;
}

// What the system keeps for a fresh UDP socket that asks for `bytes` (0: asks for
// nothing, so the default): the value a link's socket must read back, whatever the
// system's cap and its own bookkeeping make of the size.
int WhatTheSystemGives(int option, unsigned int bytes)
{
    Sockets::SOCKET probe
        = Sockets::WSASocketW(Sockets::AF_INET, Sockets::SOCK_DGRAM, Sockets::IPPROTO_UDP, nullptr, 0, 0);
    const int value = static_cast<int>(bytes);
    if (bytes != 0)
        Sockets::setsockopt(probe, Sockets::SOL_SOCKET, option, reinterpret_cast<const char*>(&value), sizeof(value));
    const int kept = BufferOf(probe, option);
    Sockets::closesocket(probe);
    return kept;
}

// The most the system grants a socket that asks for a size, where it can be read
// (Linux: net.core.rmem_max and wmem_max); 0 where it cannot.
long long CapOf(int option)
{
#if defined(_WIN32)
    (void)option;
    return 0;
#else
    std::ifstream file(option == Sockets::SO_RCVBUF ? "/proc/sys/net/core/rmem_max" : "/proc/sys/net/core/wmem_max");
    long long cap = 0;
    file >> cap;
    return cap;
#endif
}

// Checks one direction of socket `socket`: the default for 0; otherwise what a plain
// socket gets for the same size, and, where the cap is known, at least the size asked
// up to the cap.
void ExpectBuffer(Sockets::SOCKET socket, int option, unsigned int asked)
{
    const int got = BufferOf(socket, option);
    EXPECT_EQ(got, WhatTheSystemGives(option, asked));
    const long long cap = CapOf(option);
    if (asked != 0 && cap != 0) {
        EXPECT_GE(got, std::min<long long>(asked, cap));
    }
}

void ExpectBuffers(
    ::Halvrin::Network::Impl::DatagramLink::DatagramCore& core, unsigned int receiveBytes, unsigned int sendBytes)
{
    ASSERT_NE(core.SocketCount(), 0u);
    for (unsigned int i = 0; i < core.SocketCount(); ++i) {
        SCOPED_TRACE("socket " + std::to_string(i));
        ExpectBuffer(core.GetSocket(i), Sockets::SO_RCVBUF, receiveBytes);
        ExpectBuffer(core.GetSocket(i), Sockets::SO_SNDBUF, sendBytes);
    }
}

// How a row's link is started.
enum class Starting { Unbound, FixedPort, AnyPort, Group };

struct BufferCase {
    const char* name;
    Starting starting;
    unsigned int receiveBytes;
    unsigned int sendBytes;
};

class SocketBufferTest : public DatagramTest, public ::testing::WithParamInterface<BufferCase> { };

TEST_P(SocketBufferTest, EverySocketOfTheLinkHasTheSizesAskedFor)
{
    const BufferCase& row = GetParam();
    if (row.starting == Starting::Group && Sockets::SO_REUSEPORT == 0)
        GTEST_SKIP() << "no port sharing here: a group keeps one socket";
    // A size the table asks for must read back other than the default, or the row
    // would show nothing.
    if (row.receiveBytes != 0) {
        ASSERT_NE(WhatTheSystemGives(Sockets::SO_RCVBUF, row.receiveBytes), WhatTheSystemGives(Sockets::SO_RCVBUF, 0));
    }
    if (row.sendBytes != 0) {
        ASSERT_NE(WhatTheSystemGives(Sockets::SO_SNDBUF, row.sendBytes), WhatTheSystemGives(Sockets::SO_SNDBUF, 0));
    }

    DL::_Handle* link = NewLink();
    Collector collector;
    ASSERT_TRUE(collector.Register(link));
    ASSERT_TRUE(DL::SetSocketBuffers(link, row.receiveBytes, row.sendBytes));
    EXPECT_EQ(Diagnostics::GetLastError(), ErrorCode::Success);
    switch (row.starting) {
    case Starting::Unbound:
        ASSERT_TRUE(DL::Start(link, 0));
        break;
    case Starting::FixedPort:
        ASSERT_TRUE(DL::Start(link, FreeUdpPort()));
        break;
    case Starting::AnyPort:
        ASSERT_TRUE(DL::StartOnAnyPort(link));
        break;
    case Starting::Group:
        ASSERT_TRUE(DL::SetSocketGroup(link, 4));
        ASSERT_TRUE(DL::Start(link, 0));
        ASSERT_EQ(CoreOf(link).SocketCount(), 4u);
        break;
    }
    ExpectBuffers(CoreOf(link), row.receiveBytes, row.sendBytes);

    // The sockets still receive: a datagram to a bound link arrives.
    if (row.starting != Starting::Unbound) {
        const unsigned short port = DL::GetLocalPort(link);
        ASSERT_NE(port, 0);
        for (unsigned int i = 0; i < CoreOf(link).SocketCount(); ++i)
            ASSERT_TRUE(DL::Recv(link, 256));
        PlainPeer peer;
        ASSERT_TRUE(peer.SendTo(port, "sized"));
        ASSERT_TRUE(collector.signal.WaitFor(1));
        EXPECT_EQ(collector.Items().at(0).data, "sized");
    }
    DL::DestroyHandle(link);
    EXPECT_EQ(BlocksInUse(), 0);
}

constexpr unsigned int BenchBytes = 4u << 20; // what the benchmark servers ask for

INSTANTIATE_TEST_SUITE_P(Starts, SocketBufferTest,
    ::testing::Values(BufferCase { "UnboundDefaults", Starting::Unbound, 0, 0 },
        BufferCase { "UnboundBoth", Starting::Unbound, 48 * KiB, 40 * KiB },
        BufferCase { "FixedPortReceiveOnly", Starting::FixedPort, 48 * KiB, 0 },
        BufferCase { "FixedPortSendOnly", Starting::FixedPort, 0, 40 * KiB },
        BufferCase { "AnyPortLarge", Starting::AnyPort, BenchBytes, BenchBytes },
        BufferCase { "GroupDefaults", Starting::Group, 0, 0 },
        BufferCase { "GroupSmall", Starting::Group, 48 * KiB, 40 * KiB },
        BufferCase { "GroupLarge", Starting::Group, BenchBytes, BenchBytes }),
    [](const ::testing::TestParamInfo<BufferCase>& info) { return info.param.name; });

class SocketBufferStateTest : public DatagramTest { };

TEST_F(SocketBufferStateTest, TheSizesAreRefusedWhileStartedAndStayAcrossRestarts)
{
    DL::_Handle* link = NewLink();
    auto& core = CoreOf(link);
    ASSERT_TRUE(DL::SetSocketBuffers(link, 48 * KiB, 40 * KiB));
    ASSERT_TRUE(DL::StartOnAnyPort(link));
    ExpectBuffers(core, 48 * KiB, 40 * KiB);

    // The running sockets keep what they started with.
    EXPECT_FALSE(DL::SetSocketBuffers(link, 96 * KiB, 96 * KiB));
    EXPECT_EQ(Diagnostics::GetLastError(), ErrorCode::AlreadyStarted);
    ExpectBuffers(core, 48 * KiB, 40 * KiB);

    // Every later start asks for the sizes again, whichever way it starts.
    ASSERT_TRUE(DL::Stop(link));
    ASSERT_TRUE(DL::Start(link, 0));
    ExpectBuffers(core, 48 * KiB, 40 * KiB);
    ASSERT_TRUE(DL::Stop(link));
    ASSERT_TRUE(DL::Start(link, FreeUdpPort()));
    ExpectBuffers(core, 48 * KiB, 40 * KiB);

    // Set again while stopped, they replace the earlier ones; 0 goes back to the default.
    ASSERT_TRUE(DL::Stop(link));
    ASSERT_TRUE(DL::SetSocketBuffers(link, 0, 0));
    ASSERT_TRUE(DL::StartOnAnyPort(link));
    ExpectBuffers(core, 0, 0);
    DL::DestroyHandle(link);
}

TEST_F(SocketBufferStateTest, ASizeAboveTheLargestIntIsRefusedAndKeepsTheEarlierSizes)
{
    DL::_Handle* link = NewLink();
    ASSERT_TRUE(DL::SetSocketBuffers(link, 48 * KiB, 40 * KiB));
    struct Case {
        unsigned int receiveBytes;
        unsigned int sendBytes;
    };
    for (const Case& row : { Case { 0x80000000u, 0 }, Case { 0, 0x80000000u }, Case { UINT_MAX, UINT_MAX } }) {
        SCOPED_TRACE(std::to_string(row.receiveBytes) + ", " + std::to_string(row.sendBytes));
        EXPECT_FALSE(DL::SetSocketBuffers(link, row.receiveBytes, row.sendBytes));
        EXPECT_EQ(Diagnostics::GetLastError(), ErrorCode::InvalidArgument);
    }
    ASSERT_TRUE(DL::StartOnAnyPort(link));
    ExpectBuffers(CoreOf(link), 48 * KiB, 40 * KiB);
    ASSERT_TRUE(DL::Stop(link));

    // The largest size taken is a request like any other: the system grants its cap.
    ASSERT_TRUE(DL::SetSocketBuffers(link, INT_MAX, INT_MAX));
    EXPECT_EQ(Diagnostics::GetLastError(), ErrorCode::Success);
#if !defined(_WIN32)
    ASSERT_TRUE(DL::StartOnAnyPort(link));
    ExpectBuffers(CoreOf(link), INT_MAX, INT_MAX);
#endif
    DL::DestroyHandle(link);
}

// A start that fails while it sets the options of a socket, the sizes among them,
// closes what it opened, leaves the link stopped, and the next start applies the sizes.
struct OptionFault {
    const char* name;
    unsigned int sockets;
    unsigned int failingSocket;
};

class SocketBufferFaultTest : public DatagramTest, public ::testing::WithParamInterface<OptionFault> { };

TEST_P(SocketBufferFaultTest, AStartThatFailsOnItsOptionsIsUndone)
{
    const OptionFault& row = GetParam();
    if (row.sockets > 1 && Sockets::SO_REUSEPORT == 0)
        GTEST_SKIP() << "no port sharing here: a group keeps one socket";
    DL::_Handle* link = NewLink();
    auto& core = CoreOf(link);
    ASSERT_TRUE(DL::SetSocketGroup(link, row.sockets));
    ASSERT_TRUE(DL::SetSocketBuffers(link, 48 * KiB, 40 * KiB));
    core.FailStartStepForTesting(row.failingSocket * 4 + static_cast<unsigned int>(StartStep::Options) + 1);
    EXPECT_FALSE(DL::StartOnAnyPort(link));
    EXPECT_EQ(Diagnostics::GetLastError(), ErrorCode::SocketOptionFailed);
    EXPECT_EQ(core.SocketCount(), 0u);
    EXPECT_EQ(core.GetSocket(0), Sockets::INVALID_SOCKET);
    EXPECT_FALSE(DL::Recv(link, 64));
    EXPECT_EQ(Diagnostics::GetLastError(), ErrorCode::NotStarted);

    core.FailStartStepForTesting(0);
    ASSERT_TRUE(DL::StartOnAnyPort(link));
    EXPECT_EQ(core.SocketCount(), row.sockets);
    ExpectBuffers(core, 48 * KiB, 40 * KiB);
    DL::DestroyHandle(link);
}

INSTANTIATE_TEST_SUITE_P(Sockets, SocketBufferFaultTest,
    ::testing::Values(OptionFault { "PlainLink", 1, 0 }, OptionFault { "ThirdSocketOfAGroup", 3, 2 }),
    [](const ::testing::TestParamInfo<OptionFault>& info) { return info.param.name; });

} // namespace
} // namespace Halvrin::Testing::Datagram
