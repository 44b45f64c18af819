// The receive path's ordering: completions handed on in posting order, the end of the
// stream included, whatever order they arrive in.
#include <cstring>

#include "LinkFixture.h"

namespace Halvrin::Network::LinkTests {
namespace {

SmartHeap::_Block* BlockWith(const std::string& text, unsigned int size)
{
    SmartHeap::_Block* block = SmartHeap::Alloc(size);
    std::memcpy(block, text.data(), std::min<std::size_t>(text.size(), size));
    return block;
}

// Completions fed to the link by hand, as the pool would deliver them, on a link with
// nothing posted: the sequence numbers are the link's own from 0 on.
struct Completion {
    std::uint64_t sequence;
    std::string data; // empty: a zero-byte completion
};

struct OrderCase {
    const char* name;
    std::vector<Completion> arrivals;
    std::string streamAfterEach; // '|' between what the stream holds after each arrival
    int deliveries; // received callbacks
    bool closes;
};

TEST_F(LinkTest, CompletionsAreHandedOnInPostingOrder)
{
    const OrderCase cases[] = {
        { "in order", { { 0, "a" }, { 1, "b" } }, "a|ab", 2, false },
        { "second first", { { 1, "b" }, { 0, "a" } }, "|ab", 2, false },
        { "three reversed", { { 2, "c" }, { 1, "b" }, { 0, "a" } }, "||abc", 3, false },
        { "gap filled late", { { 0, "a" }, { 2, "c" }, { 3, "d" }, { 1, "b" } }, "a|a|a|abcd", 4, false },
        // The end of the stream completes before the data posted ahead of it: the
        // data is delivered first, then the link closes.
        { "end before data", { { 1, "" }, { 0, "last bytes" } }, "|last bytes", 1, true },
        { "end held behind two", { { 2, "" }, { 1, "b" }, { 0, "a" } }, "||ab", 2, true },
        // Data posted after the end never follows it.
        { "data after end", { { 1, "" }, { 2, "late" }, { 0, "a" } }, "||a", 1, true },
        { "end in order", { { 0, "a" }, { 1, "" }, { 2, "late" } }, "a|a|a", 1, true },
    };
    for (const OrderCase& c : cases) {
        SCOPED_TRACE(c.name);
        const SocketPair sockets = MakeSocketPair();
        Link* link = static_cast<Link*>(Open(sockets.client));
        std::string expected;
        std::string::size_type from = 0;
        std::string seen;
        for (const Completion& arrival : c.arrivals) {
            const std::string::size_type bar = c.streamAfterEach.find('|', from);
            expected = c.streamAfterEach.substr(from, bar == std::string::npos ? std::string::npos : bar - from);
            from = bar == std::string::npos ? c.streamAfterEach.size() : bar + 1;
            const unsigned int bytes = static_cast<unsigned int>(arrival.data.size());
            link->CompleteRecv(BlockWith(arrival.data, std::max(bytes, 1u)), arrival.sequence, bytes, false);
            seen += TakeStream(link);
            EXPECT_EQ(seen, expected);
        }
        EXPECT_EQ(Received(link), c.deliveries);
        if (c.closes) {
            EXPECT_TRUE(WaitClosed(link));
        } else {
            EXPECT_EQ(Closed(link), 0);
            EXPECT_TRUE(link->Close());
            EXPECT_TRUE(WaitClosed(link));
        }
        Sockets::closesocket(sockets.server);
    }
}

TEST_F(LinkTest, LateCompletionAfterTheClosedNotificationIsDropped)
{
    PassingChain& chain = chain_;
    chain.Reset();
    owner_.filterChain = &chain;
    const SocketPair sockets = MakeSocketPair();
    Link* link = static_cast<Link*>(Open(sockets.client));
    ASSERT_TRUE(link->Close());
    ASSERT_TRUE(WaitClosed(link));
    link->CompleteRecv(BlockWith("late", 4), 0, 4, false);
    EXPECT_EQ(chain.receives.load(), 0);
    EXPECT_EQ(Received(link), 0);
    EXPECT_EQ(TakeStream(link), "");
    Sockets::closesocket(sockets.server);
}

// On real sockets: the peer writes and closes while several receives are
// outstanding, so the receive that meets the end completes alongside those that hold
// the last bytes. Every byte must be in the stream when the link reports its close.
TEST_F(LinkTest, EndOfStreamArrivesAfterEveryByteBeforeIt)
{
    const int rounds = 40;
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE(round);
        std::string atClose;
        whenClosed = [&](ILink* link) { atClose = TakeStream(link); };
        const SocketPair sockets = MakeSocketPair();
        ILink* link = Open(sockets.server);
        for (int i = 0; i < 6; ++i)
            ASSERT_TRUE(link->Recv(700));
        std::string sent(1500 + round * 37, '\0');
        for (std::size_t i = 0; i < sent.size(); ++i)
            sent[i] = static_cast<char>('a' + (i * 7 + round) % 26);
        ASSERT_EQ(Sockets::send(sockets.client, sent.data(), static_cast<int>(sent.size()), 0),
            static_cast<int>(sent.size()));
        Sockets::shutdown(sockets.client, Sockets::SD_SEND);
        ASSERT_TRUE(WaitClosed(link));
        EXPECT_EQ(atClose.size(), sent.size());
        EXPECT_TRUE(atClose == sent) << "bytes lost or reordered at the end of the stream";
        Sockets::closesocket(sockets.client);
        whenClosed = nullptr;
    }
}

TEST_F(LinkTest, ReceiveOfSizeZeroClosesTheLink)
{
    const SocketPair sockets = MakeSocketPair();
    ILink* link = Open(sockets.client);
    EXPECT_TRUE(link->Recv(0));
    EXPECT_EQ(Diagnostics::GetLastError(), ErrorCode::Success);
    // A receive of no bytes completes once data is there, with 0 bytes.
    ASSERT_EQ(Sockets::send(sockets.server, "x", 1, 0), 1);
    EXPECT_TRUE(WaitClosed(link));
    EXPECT_EQ(Received(link), 0);
    Sockets::closesocket(sockets.server);
}

TEST_F(LinkTest, ReceivedCallbackMayHoldTheReadStreamAgain)
{
    std::atomic<bool> read { false };
    whenReceived = [&](ILink* link) {
        Stream::_Handle* stream = link->LockReadStream()->stream;
        read = Stream::GetSize(stream) == 3;
        link->UnlockReadStream();
    };
    const SocketPair sockets = MakeSocketPair();
    ILink* link = Open(sockets.client);
    ASSERT_TRUE(link->Recv(16));
    ASSERT_EQ(Sockets::send(sockets.server, "abc", 3, 0), 3);
    ASSERT_TRUE(Eventually([&] { return Received(link) == 1; }));
    EXPECT_TRUE(read.load());
    Sockets::closesocket(sockets.server);
}

} // namespace
} // namespace Halvrin::Network::LinkTests
