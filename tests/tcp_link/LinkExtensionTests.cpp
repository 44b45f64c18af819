// The link extension: the count of bytes still queued, and the close that waits
// until they have been written. The peer is a plain socket that the test reads when
// it chooses, so the queue fills while it does not read.
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "LinkFixture.h"
#include "Network/LinkExtensions.h"
#include "TCP/LinkHandle.h"

namespace Halvrin::Network::LinkTests {
namespace {

unsigned int LastError()
{
    return Diagnostics::GetLastError();
}

unsigned long long QueuedBytes(ILink* link)
{
    return ::Halvrin::Network::Link::GetQueuedBytes(TCP::ToHandle(link));
}

bool CloseWhenSent(ILink* link)
{
    return ::Halvrin::Network::Link::CloseWhenSent(TCP::ToHandle(link));
}

// The byte at `offset` of what the tests send: position-dependent, so a lost, doubled
// or reordered piece shows.
char PatternAt(std::size_t offset)
{
    return static_cast<char>((offset * 131 + offset / 251) & 0xFF);
}

std::string Pattern(std::size_t offset, std::size_t size)
{
    std::string data(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        data[i] = PatternAt(offset + i);
    return data;
}

// Sends `total` bytes of the pattern in chunks of 64 KiB; false when a Send refused.
bool SendPattern(ILink* link, std::size_t total)
{
    constexpr std::size_t Chunk = 64 * 1024;
    for (std::size_t at = 0; at < total; at += Chunk) {
        const std::string data = Pattern(at, std::min(Chunk, total - at));
        if (!link->Send(data.data(), static_cast<unsigned int>(data.size())))
            return false;
    }
    return true;
}

// Reads from the plain socket until the stream ends (or `limit` bytes came), in
// small reads, calling `between` after each.
std::string ReadToEnd(Sockets::SOCKET socket, std::size_t limit, const std::function<void()>& between = {})
{
    std::string data;
    char buffer[4096];
    while (data.size() < limit) {
        const int n = Sockets::recv(socket, buffer, sizeof(buffer), 0);
        if (n <= 0)
            break;
        data.append(buffer, static_cast<std::size_t>(n));
        if (between)
            between();
    }
    return data;
}

void ShrinkReceiveBuffer(Sockets::SOCKET socket)
{
    const int size = 32768;
    ASSERT_EQ(Sockets::setsockopt(
                  socket, Sockets::SOL_SOCKET, Sockets::SO_RCVBUF, reinterpret_cast<const char*>(&size), sizeof(size)),
        0);
}

// Far more than the two socket buffers hold, so the queue keeps most of it.
constexpr std::size_t Megabytes = (16u << 20) / HALVRIN_TEST_SCALE;

TEST_F(LinkTest, QueuedBytesGrowWhileThePeerDoesNotReadAndFallToZeroAsItReads)
{
    const SocketPair sockets = MakeSocketPair();
    ShrinkReceiveBuffer(sockets.server);
    ILink* link = Open(sockets.client);
    ASSERT_TRUE(link->GetConfig()->SetValue("SendBufferSize", 32768));

    EXPECT_EQ(QueuedBytes(link), 0u);
    EXPECT_EQ(LastError(), ErrorCode::Success);
    ASSERT_TRUE(SendPattern(link, Megabytes));
    const unsigned long long queued = QueuedBytes(link);
    EXPECT_EQ(LastError(), ErrorCode::Success);
    EXPECT_GT(queued, Megabytes / 2) << "the socket buffers cannot have taken half of it";
    EXPECT_LE(queued, Megabytes);

    // Nothing more is sent, so the count only falls while the peer reads.
    unsigned long long previous = queued;
    bool rose = false;
    const std::string received = ReadToEnd(sockets.server, Megabytes, [&] {
        const unsigned long long now = QueuedBytes(link);
        rose = rose || now > previous;
        previous = now;
    });
    EXPECT_FALSE(rose) << "the count rose with nothing sent";
    ASSERT_EQ(received.size(), Megabytes);
    EXPECT_TRUE(received == Pattern(0, Megabytes)) << "the bytes arrived changed";
    EXPECT_TRUE(Eventually([&] { return QueuedBytes(link) == 0; })) << QueuedBytes(link) << " bytes left";
    EXPECT_EQ(Closed(link), 0);
    Sockets::closesocket(sockets.server);
}

// Every byte queued before CloseWhenSent reaches the peer before its end of stream,
// with or without a chain, and when every send completes only in part.
struct DeliveryRow {
    const char* name;
    bool withChain;
    unsigned int completionCap;
};

class CloseWhenSentDelivery : public LinkTest, public testing::WithParamInterface<DeliveryRow> { };

TEST_P(CloseWhenSentDelivery, EveryQueuedByteArrivesBeforeTheEndOfStream)
{
    const DeliveryRow row = GetParam();
    owner_.filterChain = row.withChain ? &chain_ : nullptr;
    const std::size_t total = row.completionCap == 0 ? Megabytes : Megabytes / 8;
    Testing::SetSendCompletionCap(row.completionCap);
    const SocketPair sockets = MakeSocketPair();
    ShrinkReceiveBuffer(sockets.server);
    ILink* link = Open(sockets.client);
    ASSERT_TRUE(link->GetConfig()->SetValue("SendBufferSize", 32768));

    ASSERT_TRUE(SendPattern(link, total));
    ASSERT_TRUE(CloseWhenSent(link));
    EXPECT_EQ(LastError(), ErrorCode::Success);
    // The peer has read nothing, so the link waits with data queued.
    EXPECT_GT(QueuedBytes(link), 0u);
    EXPECT_EQ(Closed(link), 0);

    // From now on sends are refused, and nothing of them is written.
    EXPECT_FALSE(link->Send("late", 4u));
    EXPECT_EQ(LastError(), ErrorCode::NotStarted);
    SmartHeap::_Block* block = SmartHeap::Alloc(4);
    std::memcpy(block, "LATE", 4);
    EXPECT_FALSE(link->Send(block));
    EXPECT_EQ(LastError(), ErrorCode::NotStarted);
    SmartHeap::Free(block);
    // Asking twice is refused.
    EXPECT_FALSE(CloseWhenSent(link));
    EXPECT_EQ(LastError(), ErrorCode::NotStarted);

    const std::string received = ReadToEnd(sockets.server, total + 8);
    ASSERT_EQ(received.size(), total) << "the stream ended early or carried more";
    EXPECT_TRUE(received == Pattern(0, total)) << "the bytes arrived changed";
    ASSERT_TRUE(WaitClosed(link));
    EXPECT_EQ(Closed(link), 1);
    EXPECT_EQ(QueuedBytes(link), 0u);
    EXPECT_EQ(LastError(), ErrorCode::NotStarted);
    Sockets::closesocket(sockets.server);
}

INSTANTIATE_TEST_SUITE_P(Rows, CloseWhenSentDelivery,
    testing::Values(DeliveryRow { "plain", false, 0 }, DeliveryRow { "through_a_chain", true, 0 },
        DeliveryRow { "partial_sends", false, 1500 }),
    [](const testing::TestParamInfo<DeliveryRow>& info) { return std::string(info.param.name); });

TEST_F(LinkTest, CloseWhenSentWithNothingQueuedClosesAtOnce)
{
    const SocketPair sockets = MakeSocketPair();
    ILink* link = Open(sockets.client);
    ASSERT_TRUE(CloseWhenSent(link));
    EXPECT_EQ(LastError(), ErrorCode::Success);
    ASSERT_TRUE(WaitClosed(link));
    EXPECT_EQ(ReadToEnd(sockets.server, 1), "");
    Sockets::closesocket(sockets.server);
}

TEST_F(LinkTest, TheExtensionOnAClosedLinkIsNotStarted)
{
    const SocketPair sockets = MakeSocketPair();
    ILink* link = Open(sockets.client);
    ASSERT_TRUE(link->Send("queued", 6u));
    ASSERT_TRUE(link->Close());
    // Before and after the closed notification.
    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass == 0 ? "closing" : "closed");
        EXPECT_EQ(QueuedBytes(link), 0u);
        EXPECT_EQ(LastError(), ErrorCode::NotStarted);
        EXPECT_FALSE(CloseWhenSent(link));
        EXPECT_EQ(LastError(), ErrorCode::NotStarted);
        ASSERT_TRUE(WaitClosed(link));
    }
    EXPECT_EQ(Closed(link), 1);
    Sockets::closesocket(sockets.server);
}

// Close after CloseWhenSent does not wait: the rest is dropped and the link closes
// once.
TEST_F(LinkTest, CloseDuringCloseWhenSentClosesAtOnce)
{
    const SocketPair sockets = MakeSocketPair();
    ShrinkReceiveBuffer(sockets.server);
    ILink* link = Open(sockets.client);
    ASSERT_TRUE(link->GetConfig()->SetValue("SendBufferSize", 32768));
    ASSERT_TRUE(SendPattern(link, Megabytes));
    ASSERT_TRUE(CloseWhenSent(link));
    EXPECT_GT(QueuedBytes(link), 0u);
    EXPECT_TRUE(link->Close());
    EXPECT_EQ(LastError(), ErrorCode::Success);
    ASSERT_TRUE(WaitClosed(link));
    const std::string received = ReadToEnd(sockets.server, Megabytes);
    EXPECT_LT(received.size(), Megabytes);
    EXPECT_TRUE(received == Pattern(0, received.size())) << "what did arrive is not the start of the data";
    EXPECT_TRUE(tracker_.Wait(static_cast<unsigned int>(Limit().count())));
    EXPECT_EQ(Closed(link), 1);
    Sockets::closesocket(sockets.server);
}

// CloseWhenSent and Close from two threads at once, with data queued or not: the
// link closes exactly once, whichever wins, and every block is given back (the
// fixture checks that).
TEST_F(LinkTest, CloseWhenSentRacingCloseClosesOnce)
{
    constexpr int Rounds = 40;
    for (int round = 0; round < Rounds; ++round) {
        SCOPED_TRACE(round);
        const SocketPair sockets = MakeSocketPair();
        ILink* link = Open(sockets.client);
        if (round % 2 == 0) {
            ASSERT_TRUE(SendPattern(link, 256 * 1024));
        }
        std::atomic<bool> go { false };
        bool gracefulResult = false;
        unsigned int gracefulError = 0;
        bool closeResult = false;
        std::thread graceful([&] {
            while (!go.load())
                std::this_thread::yield();
            gracefulResult = CloseWhenSent(link);
            gracefulError = LastError();
        });
        std::thread abrupt([&] {
            while (!go.load())
                std::this_thread::yield();
            closeResult = link->Close();
        });
        go = true;
        graceful.join();
        abrupt.join();
        // Close finds the link open unless the graceful close came first with an empty
        // queue; CloseWhenSent is refused only when Close came first.
        EXPECT_TRUE(gracefulResult || closeResult);
        if (!gracefulResult) {
            EXPECT_EQ(gracefulError, ErrorCode::NotStarted);
        }
        ASSERT_TRUE(WaitClosed(link));
        Sockets::closesocket(sockets.server);
        EXPECT_EQ(Closed(link), 1);
    }
    EXPECT_TRUE(tracker_.Wait(static_cast<unsigned int>(Limit().count())));
}

// A thread that keeps sending while another calls CloseWhenSent: the peer receives
// exactly the sends that were accepted, in order, and every send after the first
// refused one is refused too.
TEST_F(LinkTest, SendsRacingCloseWhenSentArriveExactlyWhenAccepted)
{
    for (const bool withChain : { false, true }) {
        SCOPED_TRACE(withChain ? "with a chain" : "without a chain");
        owner_.filterChain = withChain ? &chain_ : nullptr;
        const SocketPair sockets = MakeSocketPair();
        ILink* link = Open(sockets.client);
        constexpr std::size_t Chunk = 1000;
        constexpr int MaxChunks = 4000;
        std::atomic<int> accepted { 0 };
        bool refusedThenAccepted = false;
        std::thread sender([&] {
            bool refused = false;
            for (int i = 0; i < MaxChunks; ++i) {
                const std::string data = Pattern(static_cast<std::size_t>(i) * Chunk, Chunk);
                const bool sent = link->Send(data.data(), static_cast<unsigned int>(Chunk));
                if (sent && refused)
                    refusedThenAccepted = true;
                if (sent)
                    accepted.fetch_add(1);
                else
                    refused = true;
            }
        });
        ASSERT_TRUE(Eventually([&] { return accepted.load() >= 50; }));
        std::string received;
        std::thread reader([&] { received = ReadToEnd(sockets.server, Chunk * MaxChunks + 1); });
        ASSERT_TRUE(CloseWhenSent(link));
        sender.join();
        reader.join();
        EXPECT_FALSE(refusedThenAccepted);
        const std::size_t expected = static_cast<std::size_t>(accepted.load()) * Chunk;
        ASSERT_EQ(received.size(), expected);
        EXPECT_TRUE(received == Pattern(0, expected)) << "the accepted sends arrived changed";
        ASSERT_TRUE(WaitClosed(link));
        Sockets::closesocket(sockets.server);
    }
}

} // namespace
} // namespace Halvrin::Network::LinkTests
