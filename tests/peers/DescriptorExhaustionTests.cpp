// Running out of descriptors, through the interface: an acceptor that cannot accept
// for want of a descriptor rests instead of spinning and accepts again as soon as
// descriptors are back, and connecting and closing many times under a tight limit
// leaves no descriptor behind. Both lower the process's limit, so each is a test case
// of its own (a process of its own under ctest) and puts the limit back however it
// ends.
#include <chrono>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "HighDescriptors.h"
#include "LibraryEnd.h"
#include "Network/Link.h"
#include "ProcessFigures.h"
#include "RawSocket.h"
#include "Reliability.h"

namespace Halvrin::Testing {
namespace {

using Clock = std::chrono::steady_clock;

long long MillisecondsSince(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

long long MicrosecondsSince(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
}

TEST(DescriptorExhaustion, AStarvedAcceptorRestsAndAcceptsAgainOnceDescriptorsAreBack)
{
    if (PreopenedDescriptors() != 0)
        GTEST_SKIP() << "the preopened descriptors leave no room under a lowered limit";
    constexpr int clients = 200;
    constexpr int descriptorLimit = 64;
    // The clients connect a tenth at a time across the window.
    constexpr int steps = 10;
    const std::chrono::milliseconds window = Reliability::Duration(std::chrono::seconds(3));

    // Each link keeps a receive posted, so that it closes when its client does.
    LinkHooks hooks;
    hooks.opened = [](Net::Link::_Handle* link) { Net::Link::Recv(link, 64); };
    LibraryEnd server(LibrarySide::Acceptor, hooks);
    ASSERT_TRUE(server.Ready());
    std::unique_ptr<ThreadCpuTime> listener;
    ASSERT_TRUE(Eventually([&] {
        listener = std::make_unique<ThreadCpuTime>("AcceptorTask");
        return listener->Found();
    })) << "no thread named AcceptorTask";
    // One connection opened and closed while descriptors are plenty: the paths that
    // the link of the reserved descriptor (below) takes while none is free have run
    // once, and the sanitizers' checks of them need no descriptor of their own again.
    {
        RawSocket first = RawSocket::Tcp();
        ASSERT_TRUE(first.Connect(server.Port()));
        ASSERT_TRUE(server.WaitForOpened(1));
    }
    ASSERT_TRUE(server.WaitForClosed(1));

    // Every number below the limit is taken first, standing for the descriptors of a
    // server at its limit; the clients' sockets, made next, are numbered above it and
    // so do not count against it.
    DescriptorLimit limit;
    const int taken = limit.TakeAllBelow(descriptorLimit);
    std::vector<RawSocket> sockets;
    for (int i = 0; i < clients; ++i) {
        sockets.push_back(RawSocket::Tcp());
        ASSERT_TRUE(sockets.back().IsOpen());
    }
    ASSERT_TRUE(limit.Lower(descriptorLimit));

    // No descriptor is free from here until the limit is restored: the test only
    // connects sockets it has and reads the thread's stat file opened before. The
    // accept that the listening thread is blocked in took its descriptor when it
    // began to wait, so exactly one more connection may be accepted; then none.
    const long long cpuBefore = listener->Milliseconds();
    const auto starved = Clock::now();
    int connecting = 0;
    int failedConnects = 0;
    for (int step = 1; step <= steps; ++step) {
        for (; connecting < clients * step / steps; ++connecting) {
            if (!sockets[connecting].StartConnect(server.Port()))
                ++failedConnects;
        }
        if (server.WaitForOpened(3, window / steps))
            break;
    }
    const int acceptedWhileStarved = server.Opened() - 1;
    const long long cpuAfter = listener->Milliseconds();
    const long long starvedMilliseconds = MillisecondsSince(starved);

    const auto freed = Clock::now();
    limit.Restore();
    const bool recovered = server.WaitForOpened(acceptedWhileStarved + 2);
    const long long recoveryMicroseconds = MicrosecondsSince(freed);
    const bool allAccepted = server.WaitForOpened(clients + 1);

    ASSERT_GE(cpuBefore, 0);
    ASSERT_GE(cpuAfter, 0) << "the listening thread ended while starved";
    const long long cpuPerSecond = (cpuAfter - cpuBefore) * 1000 / (starvedMilliseconds > 0 ? starvedMilliseconds : 1);
    Reliability::Figure("starved acceptor",
        { { "clients", clients }, { "descriptor_limit", descriptorLimit }, { "descriptors_taken", taken },
            { "starved_ms", starvedMilliseconds }, { "listener_cpu_ms", cpuAfter - cpuBefore },
            { "listener_cpu_ms_per_s", cpuPerSecond }, { "recovery_us", recoveryMicroseconds },
            { "accepted_while_starved", acceptedWhileStarved }, { "accepted_after", server.Opened() - 1 } });
    EXPECT_EQ(failedConnects, 0);
    EXPECT_LE(acceptedWhileStarved, 1) << "connections were accepted while no descriptor was free";
    EXPECT_LE(cpuPerSecond, 200) << "the listening thread spins while it cannot accept";
    EXPECT_TRUE(recovered) << "nothing was accepted once descriptors were back";
    EXPECT_TRUE(allAccepted) << server.Opened() - 1 << " of " << clients << " accepted";
}

TEST(DescriptorExhaustion, ConnectingAndClosingUnderATightLimitLeavesNoDescriptorBehind)
{
    if (PreopenedDescriptors() != 0)
        GTEST_SKIP() << "the preopened descriptors leave no room under a lowered limit";
    // A few descriptors above what a cycle needs: the undefined-behaviour sanitizer
    // opens a pipe to check that an object's memory is readable, and reports a false
    // type error whenever it cannot. A descriptor lost per cycle still exhausts the
    // limit within a few cycles.
    constexpr int descriptorLimit = 28;
    // About a second of cycles in a plain build; the full run makes ten times more.
    const int cycles = Reliability::Count(4000, 40000);

    // The acceptor ends each connection at once; the connector's side sees the end
    // through the receive it posts and closes too. Neither keeps its links.
    LinkHooks closeAtOnce;
    closeAtOnce.opened = [](Net::Link::_Handle* link) { Net::Link::Close(link); };
    LinkHooks waitForTheEnd;
    waitForTheEnd.opened = [](Net::Link::_Handle* link) { Net::Link::Recv(link, 16); };
    LibraryEnd server(LibrarySide::Acceptor, closeAtOnce, 2, false);
    LibraryEnd client(LibrarySide::Connector, waitForTheEnd, 2, false);
    ASSERT_TRUE(server.Ready());
    ASSERT_TRUE(client.Ready());
    // One cycle before the limit is lowered, so that the sanitizer's first checks of
    // each class meet descriptors to spare.
    ASSERT_TRUE(client.ConnectTo(server.Port()));
    ASSERT_TRUE(server.WaitForClosed(1) && client.WaitForClosed(1));

    DescriptorLimit limit;
    ASSERT_TRUE(limit.Lower(descriptorLimit));
    const int before = OpenDescriptors();
    ASSERT_LT(before + 2, descriptorLimit) << "no room for a connection under the limit";
    int completed = 0;
    for (; completed < cycles; ++completed) {
        // A descriptor left behind by each cycle would exhaust the limit within a few
        // cycles, and the connect would fail.
        if (!client.ConnectTo(server.Port()))
            break;
        if (!server.WaitForClosed(completed + 2) || !client.WaitForClosed(completed + 2))
            break;
    }
    const bool settled = Eventually([&] { return OpenDescriptors() == before; });
    const int after = OpenDescriptors();
    limit.Restore();

    Reliability::Figure("descriptor churn",
        { { "descriptor_limit", descriptorLimit }, { "cycles", cycles }, { "completed", completed },
            { "descriptors_before", before }, { "descriptors_after", after } });
    EXPECT_EQ(completed, cycles);
    EXPECT_TRUE(settled);
    EXPECT_EQ(after, before);
}

} // namespace
} // namespace Halvrin::Testing
