// A peer that resets while a megabyte is queued to it. SIGPIPE keeps its default
// disposition, which ends the process on a write to a connection that is gone unless
// every write of the library says otherwise; the link must close once, whichever of
// its failing send and its failing receive sees the reset first.
#include <signal.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "LibraryEnd.h"
#include "Network/LinkConfig.h"
#include "Network/LinkExtensions.h"
#include "RawSocket.h"
#include "Reliability.h"
#include "System/Diagnostics.h"

namespace Halvrin::Testing {
namespace {

// SIGPIPE at its default disposition for the test, the one found put back after.
class DefaultSigpipe {
public:
    DefaultSigpipe()
    {
        struct sigaction byDefault { };
        byDefault.sa_handler = SIG_DFL;
        sigemptyset(&byDefault.sa_mask);
        saved_ = sigaction(SIGPIPE, &byDefault, &previous_) == 0;
    }
    ~DefaultSigpipe()
    {
        if (saved_)
            sigaction(SIGPIPE, &previous_, nullptr);
    }
    DefaultSigpipe(const DefaultSigpipe&) = delete;
    DefaultSigpipe& operator=(const DefaultSigpipe&) = delete;

    bool Set() const { return saved_; }
    static bool StillDefault()
    {
        struct sigaction current { };
        return sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL;
    }

private:
    struct sigaction previous_ { };
    bool saved_ = false;
};

struct ResetCase {
    LibrarySide side;
    // A receive is posted, so it sees the reset as well as the sends. It usually
    // sees it first and takes the socket's error; the send that follows then meets
    // the broken pipe, which is what raises SIGPIPE.
    bool receiving;
    // CloseWhenSent was called on the link before the reset: the close that waits
    // for the queue is cut short by the connection's end.
    bool closingWhenSent;
};

std::string CaseName(const ResetCase& reset)
{
    return SideName(reset.side) + (reset.receiving ? "Receiving" : "SendingOnly")
        + (reset.closingWhenSent ? "ClosingWhenSent" : "");
}

class PeerResetsWhileDataIsQueued : public ::testing::TestWithParam<ResetCase> { };

TEST_P(PeerResetsWhileDataIsQueued, TheProcessSurvivesAndTheLinkClosesOnce)
{
    constexpr std::size_t total = 1024 * 1024;
    constexpr std::size_t chunk = 64 * 1024;
    constexpr int smallBuffer = 4096;
    const DefaultSigpipe sigpipe;
    ASSERT_TRUE(sigpipe.Set());

    LinkHooks hooks;
    if (GetParam().receiving)
        hooks.opened = [](Net::Link::_Handle* link) { Net::Link::Recv(link, 4096); };
    LibraryEnd end(GetParam().side, hooks);
    ASSERT_TRUE(end.Ready());
    // The peer offers a small window and never reads; the link's own buffer is small
    // too, so nearly all of the megabyte stays in the link's queue.
    LibraryEnd::Connection connection = end.Open([](RawSocket& peer) { peer.SetReceiveBuffer(smallBuffer); });
    ASSERT_NE(connection.link, nullptr);
    EXPECT_TRUE(Net::LinkConfig::SetValue(Net::Link::GetConfig(connection.link), "SendBufferSize", smallBuffer));

    const std::vector<char> data(chunk, 'x');
    for (std::size_t sent = 0; sent < total; sent += chunk)
        ASSERT_TRUE(Net::Link::Send(connection.link, data.data(), static_cast<unsigned int>(chunk)));
    // The socket takes what its buffers hold and the peer's window shows it; the rest
    // waits in the link's queue.
    EXPECT_TRUE(Eventually([&] { return connection.peer.Pending() > 0; })) << "the link wrote nothing";
    const unsigned long long queued = Net::Link::GetQueuedBytes(connection.link);
    EXPECT_GT(queued, total / 2) << "the peer took far more than its window";
    if (GetParam().closingWhenSent) {
        EXPECT_TRUE(Net::Link::CloseWhenSent(connection.link));
    }

    connection.peer.Reset();
    EXPECT_TRUE(end.WaitForClosed(1)) << "the reset did not close the link";
    EXPECT_EQ(Net::Link::GetQueuedBytes(connection.link), 0u);
    EXPECT_EQ(System::Diagnostics::GetLastError(), Net::ErrorCode::NotStarted);
    // Destruction returns once every callback has run: a second closed callback would
    // have come by then.
    end.Destroy();
    Reliability::Figure("reset with data queued, " + CaseName(GetParam()),
        { { "queued_at_reset", static_cast<long long>(queued) }, { "closed_callbacks", end.Closed() } });
    EXPECT_EQ(end.Closed(), 1);
    EXPECT_TRUE(DefaultSigpipe::StillDefault()) << "the library changed SIGPIPE's disposition";
}

INSTANTIATE_TEST_SUITE_P(Links, PeerResetsWhileDataIsQueued,
    ::testing::Values(ResetCase { LibrarySide::Acceptor, false, false },
        ResetCase { LibrarySide::Acceptor, true, false }, ResetCase { LibrarySide::Acceptor, true, true },
        ResetCase { LibrarySide::Connector, false, false }, ResetCase { LibrarySide::Connector, true, false },
        ResetCase { LibrarySide::Connector, true, true }),
    [](const ::testing::TestParamInfo<ResetCase>& info) { return CaseName(info.param); });

} // namespace
} // namespace Halvrin::Testing
