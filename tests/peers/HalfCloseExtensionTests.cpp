// The two halves of a connection ended one at a time through the link extension:
// ShutdownSend ends this side's sending while it keeps receiving, and
// KeepOpenAfterPeerEnds keeps a link open for sending after the peer's end, which the
// program hears of through one more received callback. Each order of the two ends,
// against a raw socket peer, from either side of the library.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "LibraryEnd.h"
#include "Network/Link.h"
#include "Network/LinkExtensions.h"
#include "RawSocket.h"
#include "System/Diagnostics.h"
#include "System/Stream.h"

namespace Halvrin::Testing {
namespace {

namespace Diagnostics = ::Halvrin::System::Diagnostics;
namespace ErrorCode = ::Halvrin::Network::ErrorCode;

// The factor 7 alone would repeat every 256 bytes, so i / 251 shifts the sequence as it goes: with
// seed 1, byte 0 is 1 and byte 256 is (1792 + 1 + 1) & 0xFF = 2. A block lost, doubled or moved
// therefore shows up in a comparison. Each test gives its streams different seeds, so one
// direction's bytes cannot pass for the other's.
std::string Pattern(std::size_t size, unsigned int seed)
{
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 7 + i / 251 + seed) & 0xFF);
    return bytes;
}

// What the library's end saw of its one link, from the callbacks.
struct Seen {
    // Guards every field below: the callbacks write them while the test's own thread waits and
    // reads.
    std::mutex lock;
    std::condition_variable changed;
    std::string received;
    int emptyCalls = 0; // received callbacks that found nothing new
    int endReports = 0; // received callbacks with HasPeerEnded true
    bool recvAfterEndRefused = false;
    bool closed = false;

    // The condition runs with the lock held, so it reads the fields directly and must not lock
    // again. The result is the condition's last value, so false means that the time limit passed
    // without it.
    template <typename Condition> bool WaitUntil(Condition condition)
    {
        std::unique_lock guard(lock);
        return changed.wait_for(guard, Limit(), condition);
    }
};

// The hooks keep a reference to `seen`, which must outlive every callback; `keepOpen` is copied.
LinkHooks HooksFor(Seen& seen, bool keepOpen)
{
    LinkHooks hooks;
    // The choice is made before the first receive is posted, so that receive cannot meet the
    // peer's end with the choice still to come.
    hooks.opened = [keepOpen](Net::Link::_Handle* link) {
        if (keepOpen)
            Net::Link::KeepOpenAfterPeerEnds(link, true);
        Net::Link::Recv(link, 64 * 1024);
    };
    hooks.received = [&seen](Net::Link::_Handle* link) {
        System::Stream::_Handle* stream = Net::Link::LockReadStream(link);
        // Takes all that has arrived, so a later callback with an empty string really brought
        // nothing new.
        std::string bytes(System::Stream::GetSize(stream), '\0');
        System::Stream::Read(stream, bytes.data(), static_cast<unsigned int>(bytes.size()));
        Net::Link::UnlockReadStream(link);
        const bool ended = Net::Link::HasPeerEnded(link);
        bool refused = false;
        // After the end a receive is expected to fail. The error is read straight after the failed
        // call, before another library call can replace it.
        if (ended)
            refused = !Net::Link::Recv(link, 64 * 1024) && Diagnostics::GetLastError() == ErrorCode::NotStarted;
        else
            Net::Link::Recv(link, 64 * 1024);
        // Taken only now, so that this callback calls nothing in the library while holding the
        // lock. The bytes and the end report are then published together: a waiter that sees the
        // report also sees every byte delivered up to it.
        std::lock_guard guard(seen.lock);
        seen.received += bytes;
        seen.emptyCalls += bytes.empty() ? 1 : 0;
        seen.endReports += ended ? 1 : 0;
        // Once a refusal has been seen it stays recorded, whatever later callbacks find.
        seen.recvAfterEndRefused = seen.recvAfterEndRefused || refused;
        seen.changed.notify_all();
    };
    hooks.closed = [&seen](Net::Link::_Handle*) {
        std::lock_guard guard(seen.lock);
        seen.closed = true;
        seen.changed.notify_all();
    };
    return hooks;
}

// Reads until the end of the stream: what came, and whether the end did.
std::string ReadToEnd(RawSocket& peer, bool& ended)
{
    std::string all;
    char buffer[64 * 1024];
    for (;;) {
        const long got = peer.Receive(buffer, sizeof(buffer));
        if (got <= 0) {
            // Only a result of 0 is the end of the stream. A negative one leaves `ended` false,
            // and the bytes read before it are still returned.
            ended = got == 0;
            return all;
        }
        all.append(buffer, static_cast<std::size_t>(got));
    }
}

// Waits for the closed callback, up to the limit of WaitUntil.
bool Closes(Seen& seen)
{
    return seen.WaitUntil([&] { return seen.closed; });
}

// A single look without waiting. Callers first wait for the bytes or the end report, then ask
// whether the link closed along with them. It takes the lock itself, so it must not be called with
// the lock held.
bool StaysOpen(Seen& seen)
{
    std::lock_guard guard(seen.lock);
    return !seen.closed;
}

// The library's end with one link open to a raw socket peer, and what it saw.
struct OneLink {
    OneLink(LibrarySide side, bool keepOpen)
        : end(side, HooksFor(seen, keepOpen))
    {
        // When the end is not ready no link is opened, so each test checks connection.link before
        // using it.
        if (end.Ready())
            connection = end.Open();
    }

    // Declared before `end` because the hooks passed to its constructor refer to it; it is also
    // destroyed after `end`, so callbacks running until then still find it.
    Seen seen;
    LibraryEnd end;
    LibraryEnd::Connection connection;
};

// How the other half ends after this side has shut its sending side down.
enum class SecondEnd { PeerEnds, CloseWhenSent, PeerResets };
// How the program ends its side after the peer ended first.
enum class ProgramEnd { ShutdownSend, CloseWhenSent, Close };

// The enumerator's value is the index, so the names must keep the enum's order and grow with it:
// PeerResets is 2 and gives "ThenThePeerResets".
const char* EndingName(SecondEnd ending)
{
    const char* names[] = { "ThenThePeerEnds", "ThenCloseWhenSent", "ThenThePeerResets" };
    return names[static_cast<int>(ending)];
}

// The overload for the other enum, under the same indexing rule; CaseName picks between the two by
// the type of the ending.
const char* EndingName(ProgramEnd ending)
{
    const char* names[] = { "ThenShutdownSend", "ThenCloseWhenSent", "ThenClose" };
    return names[static_cast<int>(ending)];
}

// One order of the two ends, from one side of the library.
template <class Ending> struct HalfCloseCase {
    LibrarySide side;
    Ending ending;
};

// The names must be unique within a suite, which holds as long as no pair of side and ending is
// listed twice.
template <class Ending> std::string CaseName(const ::testing::TestParamInfo<HalfCloseCase<Ending>>& info)
{
    return SideName(info.param.side) + "_" + EndingName(info.param.ending);
}

class ShutdownSendFirst : public ::testing::TestWithParam<HalfCloseCase<SecondEnd>> { };

// The link is not kept open here, so the peer's own end is enough to close it once this side has
// shut down.
TEST_P(ShutdownSendFirst, ThePeerReadsEverythingThenTheEndAndStillSends)
{
    OneLink one(GetParam().side, false);
    ASSERT_NE(one.connection.link, nullptr);
    Seen& seen = one.seen;
    LibraryEnd::Connection& connection = one.connection;
    Net::Link::_Handle* link = connection.link;

    // More than the socket buffers hold, so the shutdown waits for the queue.
    const std::string ours = Pattern(4 << 20, 1);
    ASSERT_TRUE(Net::Link::Send(link, ours.data(), static_cast<unsigned int>(ours.size())));
    // Returns while the peer has read nothing yet: the queued bytes go out as ReadToEnd below
    // drains them.
    ASSERT_TRUE(Net::Link::ShutdownSend(link));
    EXPECT_EQ(Diagnostics::GetLastError(), ErrorCode::Success);
    // Refused although earlier bytes may still be queued. That "late" never reaches the peer is
    // checked by comparing the whole stream below.
    EXPECT_FALSE(Net::Link::Send(link, "late", 4));
    EXPECT_EQ(Diagnostics::GetLastError(), ErrorCode::NotStarted);
    EXPECT_FALSE(Net::Link::ShutdownSend(link));
    EXPECT_EQ(Diagnostics::GetLastError(), ErrorCode::NotStarted);

    bool ended = false;
    const std::string got = ReadToEnd(connection.peer, ended);
    EXPECT_TRUE(ended) << "the peer never read the end of the stream";
    EXPECT_TRUE(got == ours) << "the peer read " << got.size() << " of " << ours.size() << " bytes, or other bytes";

    // The link still receives.
    const std::string theirs = Pattern(300 * 1024, 2);
    ASSERT_TRUE(connection.peer.SendAll(theirs.data(), theirs.size()));
    // At least as many, not exactly: surplus bytes then fail the comparison below instead of
    // running into the time limit.
    EXPECT_TRUE(seen.WaitUntil([&] { return seen.received.size() >= theirs.size(); }));
    EXPECT_TRUE(StaysOpen(seen)) << "the link closed with only its sending side ended";
    {
        // The block releases the lock before Closes, which takes it again.
        std::lock_guard guard(seen.lock);
        EXPECT_TRUE(seen.received == theirs);
    }

    switch (GetParam().ending) {
    case SecondEnd::PeerEnds:
        ASSERT_TRUE(connection.peer.ShutdownSending());
        break;
    case SecondEnd::CloseWhenSent:
        // The peer has read everything by now, so nothing is left to wait for; the earlier
        // ShutdownSend does not stand in the way of this call.
        EXPECT_TRUE(Net::Link::CloseWhenSent(link));
        break;
    case SecondEnd::PeerResets:
        connection.peer.Reset();
        break;
    }
    EXPECT_TRUE(Closes(seen)) << "the link did not close once both directions had ended";
    // The handle is still asked after the link has closed. Only the peer's orderly end counts:
    // neither a reset nor this side's own close makes it true.
    EXPECT_EQ(Net::Link::HasPeerEnded(link), GetParam().ending == SecondEnd::PeerEnds);
}

INSTANTIATE_TEST_SUITE_P(Links, ShutdownSendFirst,
    ::testing::Values(HalfCloseCase<SecondEnd> { LibrarySide::Acceptor, SecondEnd::PeerEnds },
        HalfCloseCase<SecondEnd> { LibrarySide::Connector, SecondEnd::PeerEnds },
        HalfCloseCase<SecondEnd> { LibrarySide::Acceptor, SecondEnd::CloseWhenSent },
        HalfCloseCase<SecondEnd> { LibrarySide::Connector, SecondEnd::CloseWhenSent },
        HalfCloseCase<SecondEnd> { LibrarySide::Acceptor, SecondEnd::PeerResets }),
    CaseName<SecondEnd>);

class PeerEndsFirstKeptOpen : public ::testing::TestWithParam<HalfCloseCase<ProgramEnd>> { };

// The mirror of the case above: the peer stops sending but goes on reading, and the link must wait
// for the program to end its side.
TEST_P(PeerEndsFirstKeptOpen, TheProgramIsToldAndGoesOnSending)
{
    OneLink one(GetParam().side, true);
    ASSERT_NE(one.connection.link, nullptr);
    Seen& seen = one.seen;
    LibraryEnd::Connection& connection = one.connection;
    Net::Link::_Handle* link = connection.link;

    const std::string request = Pattern(200 * 1024, 3);
    ASSERT_TRUE(connection.peer.SendAll(request.data(), request.size()));
    ASSERT_TRUE(connection.peer.ShutdownSending());
    // Waits for the report rather than for a byte count, so that the comparison below proves the
    // order: all 200 KiB had been delivered when the end was told.
    ASSERT_TRUE(seen.WaitUntil([&] { return seen.endReports > 0; })) << "the program was not told of the end";
    {
        std::lock_guard guard(seen.lock);
        EXPECT_TRUE(seen.received == request) << "the end was reported before every byte before it";
        EXPECT_EQ(seen.endReports, 1);
        EXPECT_TRUE(seen.recvAfterEndRefused) << "a receive after the end was not refused with NotStarted";
    }
    EXPECT_TRUE(Net::Link::HasPeerEnded(link));
    EXPECT_TRUE(StaysOpen(seen)) << "the link closed although the program kept it open";

    // The reply goes out after the end, in parts, from this thread.
    const std::string reply = Pattern(4 << 20, 4);
    // Eight parts of 512 KiB make up the 4 MiB. Each send takes a full part, so the reply's size
    // must stay a multiple of it.
    for (std::size_t at = 0; at < reply.size(); at += 512 * 1024)
        ASSERT_TRUE(Net::Link::Send(link, reply.data() + at, 512 * 1024));
    switch (GetParam().ending) {
    case ProgramEnd::ShutdownSend:
        EXPECT_TRUE(Net::Link::ShutdownSend(link));
        break;
    case ProgramEnd::CloseWhenSent:
        EXPECT_TRUE(Net::Link::CloseWhenSent(link));
        break;
    // Checks only that the link closes and returns before the read below, so nothing is asked
    // about how much of the reply arrived.
    case ProgramEnd::Close:
        EXPECT_TRUE(Net::Link::Close(link));
        EXPECT_TRUE(Closes(seen));
        return;
    }
    bool ended = false;
    // The peer must read before the wait for the close: the link closes only after the reply has
    // left, and that needs the peer to drain it.
    const std::string got = ReadToEnd(connection.peer, ended);
    EXPECT_TRUE(ended);
    EXPECT_TRUE(got == reply) << "the peer read " << got.size() << " of " << reply.size() << " bytes, or other bytes";
    EXPECT_TRUE(Closes(seen)) << "the link did not close once both directions had ended";
}

INSTANTIATE_TEST_SUITE_P(Links, PeerEndsFirstKeptOpen,
    ::testing::Values(HalfCloseCase<ProgramEnd> { LibrarySide::Acceptor, ProgramEnd::ShutdownSend },
        HalfCloseCase<ProgramEnd> { LibrarySide::Connector, ProgramEnd::ShutdownSend },
        HalfCloseCase<ProgramEnd> { LibrarySide::Acceptor, ProgramEnd::CloseWhenSent },
        HalfCloseCase<ProgramEnd> { LibrarySide::Acceptor, ProgramEnd::Close }),
    CaseName<ProgramEnd>);

class PeerEndsFirstNotKeptOpen : public ::testing::TestWithParam<LibrarySide> { };

// Without opting in, the peer's end closes the link by itself, but the bytes sent before it must
// still be delivered first.
TEST_P(PeerEndsFirstNotKeptOpen, TheLinkClosesWithoutAnExtraCallback)
{
    OneLink one(GetParam(), false);
    ASSERT_NE(one.connection.link, nullptr);
    Seen& seen = one.seen;
    LibraryEnd::Connection& connection = one.connection;
    const std::string request = Pattern(100 * 1024, 5);
    ASSERT_TRUE(connection.peer.SendAll(request.data(), request.size()));
    ASSERT_TRUE(connection.peer.ShutdownSending());
    ASSERT_TRUE(Closes(seen));
    // Held to the end of the test. Being declared after `one`, it is released before the library's
    // end is destroyed, whose callbacks may need it.
    std::lock_guard guard(seen.lock);
    EXPECT_TRUE(seen.received == request);
    EXPECT_EQ(seen.emptyCalls, 0) << "a program that did not opt in heard of the end";
    EXPECT_TRUE(Net::Link::HasPeerEnded(connection.link));
    // Refers to the HasPeerEnded call just above, which reports success even on a closed link, so
    // no other library call may come between them.
    EXPECT_EQ(Diagnostics::GetLastError(), ErrorCode::Success);
}

INSTANTIATE_TEST_SUITE_P(Links, PeerEndsFirstNotKeptOpen,
    ::testing::Values(LibrarySide::Acceptor, LibrarySide::Connector),
    [](const ::testing::TestParamInfo<LibrarySide>& info) { return SideName(info.param); });

TEST(HalfCloseExtension, AfterCloseWhenSentTheOtherEndingsAreRefused)
{
    OneLink one(LibrarySide::Acceptor, false);
    ASSERT_NE(one.connection.link, nullptr);
    Seen& seen = one.seen;
    LibraryEnd::Connection& first = one.connection;
    // CloseWhenSent first: the link closes at once with nothing queued, so a
    // ShutdownSend after it finds it closing.
    ASSERT_TRUE(Net::Link::CloseWhenSent(first.link));
    EXPECT_FALSE(Net::Link::ShutdownSend(first.link));
    EXPECT_EQ(Diagnostics::GetLastError(), ErrorCode::NotStarted);
    EXPECT_FALSE(Net::Link::KeepOpenAfterPeerEnds(first.link, true));
    EXPECT_EQ(Diagnostics::GetLastError(), ErrorCode::NotStarted);
    // The peer has neither sent nor ended anything, so this close comes from CloseWhenSent alone,
    // and the two refused calls did not hold it up.
    EXPECT_TRUE(Closes(seen));
}

} // namespace
} // namespace Halvrin::Testing
