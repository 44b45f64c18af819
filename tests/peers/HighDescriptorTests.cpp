// Run with HALVRIN_TEST_PREOPEN_DESCRIPTORS set (the "highfd." tests), every socket
// of the process is numbered above 1023; a link on such sockets still opens, carries
// data both ways and closes, on either side.
#include <string>

#include <gtest/gtest.h>

#include "HighDescriptors.h"
#include "LibraryEnd.h"
#include "Network/Link.h"
#include "ProcessFigures.h"
#include "RawSocket.h"
#include "Reliability.h"
#include "System/Stream.h"

namespace Halvrin::Testing {
namespace {

class HighDescriptors : public ::testing::TestWithParam<LibrarySide> { };

TEST_P(HighDescriptors, LinksWorkOnSocketsNumberedAbove1023)
{
    // POSIX gives a new descriptor the lowest free number, so holding 1024 of them open, 0 to
    // 1023, pushes later sockets to 1024 or above. With fewer held, the checks below would fail
    // for no useful reason, so the test is skipped.
    if (PreopenedDescriptors() < 1024)
        GTEST_SKIP() << "runs with HALVRIN_TEST_PREOPEN_DESCRIPTORS of 1024 or more";
    LinkHooks echo;
    echo.opened = [](Net::Link::_Handle* link) { Net::Link::Recv(link, 256); };
    echo.received = [](Net::Link::_Handle* link) {
        System::Stream::_Handle* stream = Net::Link::LockReadStream(link);
        char buffer[256];
        // Reads until the stream is empty, since one event may cover more than the 256 bytes the
        // buffer holds.
        for (unsigned int got; (got = System::Stream::Read(stream, buffer, sizeof(buffer))) > 0;)
            Net::Link::Send(link, buffer, got);
        Net::Link::UnlockReadStream(link);
        // Each receive is posted once, so without a new one the link would take no further data
        // and would not see the peer's end.
        Net::Link::Recv(link, 256);
    };
    LibraryEnd end(GetParam(), echo);
    ASSERT_TRUE(end.Ready());
    LibraryEnd::Connection connection = end.Open();
    ASSERT_NE(connection.link, nullptr);

    // The test's own socket, the library's and any listener: all above 1023.
    const std::vector<int> sockets = SocketDescriptors();
    // With no sockets found, -1 makes the check against 1023 fail and avoids calling front() on an
    // empty vector.
    int lowest = sockets.empty() ? -1 : sockets.front();
    for (const int fd : sockets)
        lowest = std::min(lowest, fd);
    Reliability::Figure("high descriptors, " + SideName(GetParam()),
        { { "preopened", PreopenedDescriptors() }, { "sockets", static_cast<long long>(sockets.size()) },
            { "lowest_socket_fd", lowest }, { "peer_fd", connection.peer.Fd() } });
    EXPECT_GT(connection.peer.Fd(), 1023);
    // A lower bound, because the acceptor side also has its listening socket open.
    EXPECT_GE(sockets.size(), 2u) << "the peer's socket and the library's end of it";
    EXPECT_GT(lowest, 1023);

    const std::string message = "above the old limit";
    std::string answer(message.size(), '\0');
    ASSERT_TRUE(connection.peer.SendAll(message.data(), message.size()));
    ASSERT_TRUE(connection.peer.ReceiveExactly(answer.data(), answer.size()));
    EXPECT_EQ(answer, message);
    // Closing the peer ends the stream the link is still receiving on, which is what should close
    // the link.
    connection.peer.Close();
    EXPECT_TRUE(end.WaitForClosed(1));
}

INSTANTIATE_TEST_SUITE_P(Links, HighDescriptors, ::testing::Values(LibrarySide::Acceptor, LibrarySide::Connector),
    [](const ::testing::TestParamInfo<LibrarySide>& info) { return SideName(info.param); });

} // namespace
} // namespace Halvrin::Testing
