// Sending and receiving: argument checks, closed links, out-of-memory, bad peers, and
// megabytes both ways at once that must arrive whole and in order.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <new>
#include <random>

#include "LinkFixture.h"
#include "Network/LinkExtensions.h"
#include "TCP/LinkHandle.h"

namespace Halvrin::Network::LinkTests {
namespace {

unsigned int LastError()
{
    return Diagnostics::GetLastError();
}

SmartHeap::_Block* BlockOf(const std::string& text)
{
    SmartHeap::_Block* block = SmartHeap::Alloc(static_cast<unsigned int>(text.size()));
    std::memcpy(block, text.data(), text.size());
    return block;
}

// Reads from a plain socket until `size` bytes came or the stream ended.
std::string ReadFromPeer(Sockets::SOCKET socket, std::size_t size)
{
    std::string data;
    char buffer[4096];
    while (data.size() < size) {
        const int n = Sockets::recv(socket, buffer, sizeof(buffer), 0);
        if (n <= 0)
            break;
        data.append(buffer, static_cast<std::size_t>(n));
    }
    return data;
}

TEST_F(LinkTest, SendRefusesBadArguments)
{
    const SocketPair sockets = MakeSocketPair();
    ILink* link = Open(sockets.client);
    SmartHeap::_Block* block = BlockOf("0123456789");
    struct Row {
        const char* name;
        std::function<bool()> send;
    };
    const Row rows[] = {
        { "null data", [&] { return link->Send(static_cast<const void*>(nullptr), 5u); } },
        { "data of size 0", [&] { return link->Send("abc", 0u); } },
        { "null block", [&] { return link->Send(static_cast<SmartHeap::_Block*>(nullptr)); } },
        { "null block with size", [&] { return link->Send(static_cast<SmartHeap::_Block*>(nullptr), 3u); } },
        { "block with size 0", [&] { return link->Send(block, 0u); } },
        { "size beyond the block", [&] { return link->Send(block, 11u); } },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_FALSE(row.send());
        EXPECT_EQ(LastError(), ErrorCode::InvalidArgument);
    }
    // Only the first `size` bytes of a block go out; the caller keeps its block.
    EXPECT_TRUE(link->Send(block, 4u));
    EXPECT_EQ(LastError(), ErrorCode::Success);
    EXPECT_TRUE(link->Send(block));
    SmartHeap::Free(block);
    char data[] = "xyz";
    EXPECT_TRUE(link->Send(data, 3u));
    data[0] = '!';
    EXPECT_EQ(ReadFromPeer(sockets.server, 17), "01230123456789xyz");
    Sockets::closesocket(sockets.server);
}

TEST_F(LinkTest, SendAndRecvOnAClosedLink)
{
    for (const bool withChain : { false, true }) {
        SCOPED_TRACE(withChain ? "with a chain" : "without a chain");
        PassingChain& chain = chain_;
        chain.Reset();
        owner_.filterChain = withChain ? &chain : nullptr;
        const SocketPair sockets = MakeSocketPair();
        ILink* link = Open(sockets.client);
        ASSERT_TRUE(link->Close());
        // Before and after the closed notification.
        for (int pass = 0; pass < 2; ++pass) {
            EXPECT_TRUE(link->Send("late", 4u));
            EXPECT_EQ(LastError(), ErrorCode::Success);
            EXPECT_FALSE(link->Recv(10));
            EXPECT_EQ(LastError(), ErrorCode::NotStarted);
            ASSERT_TRUE(WaitClosed(link));
        }
        EXPECT_EQ(ReadFromPeer(sockets.server, 1), "");
        Sockets::closesocket(sockets.server);
    }
}

// Waits until `socket` has something to read.
bool WaitReadable(Sockets::SOCKET socket)
{
    Sockets::WSAPOLLFD entry { socket, Sockets::POLLRDNORM, 0 };
    return Sockets::WSAPoll(&entry, 1, static_cast<int>(Limit().count())) == 1;
}

TEST_F(LinkTest, NoBlockForAReceiveTheCallCanDecideOrForACopyIsOutOfMemory)
{
    const SocketPair sockets = MakeSocketPair();
    ILink* link = Open(sockets.client);
    // A receive of 0 bytes takes its block at the call.
    Testing::FailNextAllocations(Testing::Heap::SmartHeap, 1);
    EXPECT_FALSE(link->Recv(0));
    EXPECT_EQ(LastError(), ErrorCode::OutOfMemory);
    // So does a receive that finds data already waiting.
    ASSERT_EQ(Sockets::send(sockets.server, "ok", 2, 0), 2);
    ASSERT_TRUE(WaitReadable(sockets.client));
    Testing::FailNextAllocations(Testing::Heap::SmartHeap, 1);
    EXPECT_FALSE(link->Recv(100));
    EXPECT_EQ(LastError(), ErrorCode::OutOfMemory);
    // Where a send with nothing queued ahead of it goes from the caller's memory into
    // the socket it needs no copy (one that does is in NoMemoryForTheRestOfASend...);
    // elsewhere the copy is made first.
    constexpr bool writtenAtOnce = Sockets::NonBlockingSendReturnsAtOnce;
    Testing::FailNextAllocations(Testing::Heap::SmartHeap, 1);
    EXPECT_EQ(link->Send("abc", 3u), writtenAtOnce);
    EXPECT_EQ(LastError(), writtenAtOnce ? ErrorCode::Success : ErrorCode::OutOfMemory);
    Testing::FailNextAllocations(Testing::Heap::SmartHeap, 0);
    if (writtenAtOnce) {
        EXPECT_EQ(ReadFromPeer(sockets.server, 3), "abc");
    }
    // The link is unharmed, and the waiting data goes to the next receive.
    ASSERT_TRUE(link->Recv(100));
    ASSERT_TRUE(Eventually([&] { return Received(link) == 1; }));
    EXPECT_EQ(TakeStream(link), "ok");
    EXPECT_EQ(Closed(link), 0);
    Sockets::closesocket(sockets.server);
}

TEST_F(LinkTest, PeerResetMidStreamClosesTheLinkOnce)
{
    const SocketPair sockets = MakeSocketPair();
    ILink* link = Open(sockets.client);
    ASSERT_TRUE(link->GetConfig()->SetValue("SendBufferSize", 65536));
    ASSERT_TRUE(link->Recv(1000));
    // Data the peer never reads: closing a socket with unread data resets the
    // connection.
    const std::string chunk(64 * 1024, 'r');
    for (int i = 0; i < 16; ++i)
        ASSERT_TRUE(link->Send(chunk.data(), static_cast<unsigned int>(chunk.size())));
    ASSERT_TRUE(Eventually([&] {
        Sockets::u_long waiting = 0;
        return Sockets::ioctlsocket(sockets.server, Sockets::FIONREAD, &waiting) == 0 && waiting > 0;
    }));
    Sockets::closesocket(sockets.server);
    ASSERT_TRUE(WaitClosed(link));
    // Later sends are dropped without complaint.
    EXPECT_TRUE(link->Send(chunk.data(), 10u));
    EXPECT_TRUE(tracker_.Wait(static_cast<unsigned int>(Limit().count())));
    EXPECT_EQ(Closed(link), 1);
}

// A send with nothing queued goes into the socket's buffer at once; what the buffer
// does not take waits in the queue, in a copy when the data was the caller's memory.
// Without memory for that copy or its queue entry the two cases differ: with nothing
// written the send fails and the link carries on, while after a front was written
// the rest can no longer follow in order, so the link closes.
TEST_F(LinkTest, NoMemoryForTheRestOfASendClosesTheLinkOnlyAfterItsFrontWasWritten)
{
    if (!Sockets::NonBlockingSendReturnsAtOnce)
        GTEST_SKIP() << "every send is overlapped on this platform: none is written at once";
    // Far more than both socket buffers hold.
    const std::string data(4u << 20, 'f');
    SmartHeap::_Block* block = BlockOf(data);
    const auto openSmall = [&](const SocketPair& sockets) {
        const int small = 32768;
        EXPECT_EQ(Sockets::setsockopt(sockets.server, Sockets::SOL_SOCKET, Sockets::SO_RCVBUF,
                      reinterpret_cast<const char*>(&small), sizeof(small)),
            0);
        ILink* link = Open(sockets.client);
        EXPECT_TRUE(link->GetConfig()->SetValue("SendBufferSize", small));
        return link;
    };
    const auto queued = [](ILink* link) { return Network::Link::GetQueuedBytes(TCP::ToHandle(link)); };
    // How each form of Send runs out: the block form without an entry (it throws, as
    // for any small record), the copying form without a block for its copy.
    struct Row {
        const char* name;
        std::function<bool(ILink*)> send;
    };
    const Row rows[] = {
        { "block",
            [&](ILink* link) {
                Testing::FailNextAllocations(Testing::Heap::MPHeap, 1);
                bool threw = false;
                try {
                    link->Send(block);
                } catch (const std::bad_alloc&) {
                    threw = true;
                }
                Testing::FailNextAllocations(Testing::Heap::MPHeap, 0);
                return !threw;
            } },
        { "copy",
            [&](ILink* link) {
                Testing::FailNextAllocations(Testing::Heap::SmartHeap, 1);
                const bool sent = link->Send(data.data(), static_cast<unsigned int>(data.size()));
                EXPECT_EQ(LastError(), sent ? ErrorCode::Success : ErrorCode::OutOfMemory);
                Testing::FailNextAllocations(Testing::Heap::SmartHeap, 0);
                return sent;
            } },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        {
            const SocketPair sockets = MakeSocketPair();
            ILink* link = openSmall(sockets);
            // Fills the buffers: the front goes at once, the rest waits in the queue.
            ASSERT_TRUE(link->Send(block));
            EXPECT_GT(queued(link), 0u);
            EXPECT_LT(queued(link), data.size()) << "nothing was written at once";
            // Behind a queued send nothing is written at once: the send fails, and the
            // link is unharmed.
            EXPECT_FALSE(row.send(link));
            EXPECT_EQ(Closed(link), 0);
            // The peer reads the first send whole, and nothing of the second.
            const std::string received = ReadFromPeer(sockets.server, data.size());
            EXPECT_TRUE(received == data) << received.size() << " bytes of " << data.size();
            EXPECT_TRUE(Eventually([&] { return queued(link) == 0; }));
            EXPECT_EQ(Closed(link), 0);
            Sockets::closesocket(sockets.server);
        }
        {
            // A new link has no entry memory kept from an earlier send.
            const SocketPair sockets = MakeSocketPair();
            ILink* link = openSmall(sockets);
            EXPECT_FALSE(row.send(link));
            EXPECT_TRUE(WaitClosed(link));
            EXPECT_EQ(Closed(link), 1);
            const std::string front = ReadFromPeer(sockets.server, data.size());
            EXPECT_GT(front.size(), 0u);
            EXPECT_LT(front.size(), data.size()) << "the whole send arrived";
            EXPECT_TRUE(front == data.substr(0, front.size())) << "the front arrived changed";
            Sockets::closesocket(sockets.server);
        }
    }
    SmartHeap::Free(block);
}

// Each side sends megabytes of pseudo-random bytes in chunks of random size, in all
// three forms of Send, while it receives the other side's with several receives
// outstanding. Socket buffers are small and every send completes partially.
class LinkTransferTest : public LinkTest, public testing::WithParamInterface<bool> { };

TEST_P(LinkTransferTest, MegabytesBothWaysArriveWholeAndInOrder)
{
    PassingChain& chain = chain_;
    chain.Reset();
    owner_.filterChain = GetParam() ? &chain : nullptr;
    const std::size_t total = (4u << 20) / HALVRIN_TEST_SCALE;
    Testing::SetSendCompletionCap(1500);

    struct Side {
        ILink* link = nullptr;
        std::string toSend;
        std::mutex mutex;
        std::string received;
        std::mt19937 sizes;
    };
    Side sides[2];
    std::mt19937 bytes(20240611);
    for (int s = 0; s < 2; ++s) {
        sides[s].toSend.resize(total);
        for (char& c : sides[s].toSend)
            c = static_cast<char>(bytes());
        sides[s].sizes.seed(7 + s);
    }

    whenReceived = [&](ILink* link) {
        Side& side = link == sides[0].link ? sides[0] : sides[1];
        const std::string data = TakeStream(link);
        // Keep the receives outstanding: one more for each that completed. All of it
        // under the side's lock: once the test has seen the last byte under that
        // lock, no callback touches the side any more.
        std::lock_guard<std::mutex> guard(side.mutex);
        side.received += data;
        link->Recv(1 + side.sizes() % 9000);
    };
    const LinkPair pair = OpenPair();
    ILink* const client = pair.client;
    ILink* const server = pair.server;
    sides[0].link = client;
    sides[1].link = server;
    for (Side& side : sides) {
        // Small, but not so small that loopback TCP falls back on its timers.
        ASSERT_TRUE(side.link->GetConfig()->SetValue("SendBufferSize", 32768));
        ASSERT_TRUE(side.link->GetConfig()->SetValue("RecvBufferSize", 32768));
        for (int i = 0; i < 4; ++i)
            ASSERT_TRUE(side.link->Recv(4096));
    }

    auto sendAll = [&](int s) {
        ILink* link = sides[1 - s].link; // client sends side 1's data, and so on
        const std::string& data = sides[s].toSend;
        std::mt19937 chunks(99 + s);
        std::size_t at = 0;
        for (int form = 0; at < data.size(); form = (form + 1) % 3) {
            const unsigned int size
                = static_cast<unsigned int>(std::min<std::size_t>(1 + chunks() % 65536, data.size() - at));
            bool sent = false;
            if (form == 0) {
                sent = link->Send(data.data() + at, size);
            } else {
                SmartHeap::_Block* block = SmartHeap::Alloc(size + (form == 2 ? 13 : 0));
                std::memcpy(block, data.data() + at, size);
                sent = form == 1 ? link->Send(block) : link->Send(block, size);
                SmartHeap::Free(block);
            }
            EXPECT_TRUE(sent);
            at += size;
        }
    };
    // sides[0] receives on the client what the server sends, and the other way round.
    std::thread toClient(sendAll, 0);
    std::thread toServer(sendAll, 1);
    toClient.join();
    toServer.join();

    for (Side& side : sides) {
        EXPECT_TRUE(Eventually(
            [&] {
                std::lock_guard<std::mutex> guard(side.mutex);
                return side.received.size() >= total;
            },
            Limit(std::chrono::milliseconds(60000))))
            << "stalled";
        std::lock_guard<std::mutex> guard(side.mutex);
        ASSERT_EQ(side.received.size(), total);
        EXPECT_TRUE(side.received == side.toSend) << "bytes lost, repeated or out of order";
    }
    EXPECT_EQ(Closed(client), 0);
    EXPECT_EQ(Closed(server), 0);
}

// A link that receives one message after another, posting each receive from the
// received callback, uses the records of its earlier receives again: the records
// allocated over many round trips stay a small fixed number instead of one per
// message.
TEST_F(LinkTest, SteadyReceivesAllocateNoRecordPerMessage)
{
    const SocketPair sockets = MakeSocketPair();
    whenReceived = [](ILink* link) {
        TakeStream(link);
        link->Recv(16);
    };
    ILink* link = Open(sockets.server);
    ASSERT_NE(link, nullptr);
    ASSERT_TRUE(link->Recv(16));
    int received = 0;
    const auto roundTrip = [&] {
        const char byte = 'x';
        EXPECT_EQ(Sockets::send(sockets.client, &byte, 1, 0), 1);
        ++received;
        return Eventually([&] { return Received(link) >= received; });
    };
    // Two round trips first: the second receive is posted while the first record is
    // still completing, so the link holds two records from then on.
    ASSERT_TRUE(roundTrip());
    ASSERT_TRUE(roundTrip());
    constexpr int rounds = 64;
    Testing::MarkAllocations(Testing::Heap::MPHeap);
    for (int i = 0; i < rounds; ++i)
        ASSERT_TRUE(roundTrip()) << "round trip " << i;
    EXPECT_LT(Testing::AllocationsSinceMark(Testing::Heap::MPHeap), static_cast<unsigned long>(rounds / 4));
    Sockets::closesocket(sockets.client);
    EXPECT_TRUE(WaitClosed(link));
}

// A link that receives one message after another into large receives takes the
// block of each from the one before, with filters or without, for small messages
// (copied into the read stream) and for larger ones (which an empty read stream takes
// whole): the blocks allocated over many round trips stay a small fixed number
// instead of one per message.
TEST_P(LinkTransferTest, SteadyReceivesTakeNoBlockPerMessage)
{
    PassingChain& chain = chain_;
    chain.Reset();
    owner_.filterChain = GetParam() ? &chain : nullptr;
    constexpr unsigned int receiveSize = 64 * 1024;
    for (const std::size_t size : { std::size_t { 4 }, std::size_t { 3000 } }) {
        SCOPED_TRACE("messages of " + std::to_string(size) + " bytes");
        const SocketPair sockets = MakeSocketPair();
        std::atomic<std::size_t> taken { 0 };
        whenReceived = [&taken](ILink* link) {
            taken += TakeStream(link).size();
            link->Recv(receiveSize);
        };
        ILink* link = Open(sockets.server);
        ASSERT_NE(link, nullptr);
        ASSERT_TRUE(link->Recv(receiveSize));
        const std::string message(size, 'p');
        std::size_t sent = 0;
        const auto roundTrip = [&] {
            EXPECT_EQ(Sockets::send(sockets.client, message.data(), static_cast<int>(size), 0), static_cast<int>(size));
            sent += size;
            return Eventually([&] { return taken.load() >= sent; });
        };
        ASSERT_TRUE(roundTrip());
        ASSERT_TRUE(roundTrip());
        constexpr int rounds = 64;
        Testing::MarkAllocations(Testing::Heap::SmartHeap);
        for (int i = 0; i < rounds; ++i)
            ASSERT_TRUE(roundTrip()) << "round trip " << i;
        EXPECT_LT(Testing::AllocationsSinceMark(Testing::Heap::SmartHeap), static_cast<unsigned long>(rounds / 4));
        Sockets::closesocket(sockets.client);
        EXPECT_TRUE(WaitClosed(link));
    }
}

// A program that leaves received bytes in the read stream past its callback (all of
// them, or the back of them) and posts the next receive: the block the stream holds
// them in must not serve that receive, which would write over them. Each message is
// large enough for an empty stream to take its block whole, and differs from the
// others in every byte.
TEST_F(LinkTest, AReceiveNeverTakesABlockTheReadStreamStillHolds)
{
    struct Case {
        const char* name;
        std::size_t readInCallback; // bytes the callback reads of what the stream holds
    };
    const Case cases[] = {
        { "nothing read in the callback", 0 },
        { "half of a message read in the callback", 1000 },
        { "all but one byte read in the callback", 1999 },
    };
    constexpr std::size_t messageSize = 2000;
    constexpr int messages = 16;
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        const SocketPair sockets = MakeSocketPair();
        std::mutex mutex;
        std::string delivered;
        std::atomic<std::size_t> seen { 0 }; // bytes read so far and bytes still in the stream
        whenReceived = [&](ILink* link) {
            Stream::_Handle* stream = link->LockReadStream()->stream;
            const std::size_t size = std::min<std::size_t>(test.readInCallback, Stream::GetSize(stream));
            std::string data(size, '\0');
            if (size > 0)
                Stream::Read(stream, data.data(), static_cast<unsigned int>(size));
            {
                std::lock_guard<std::mutex> guard(mutex);
                delivered += data;
                seen = delivered.size() + Stream::GetSize(stream);
            }
            link->UnlockReadStream();
            link->Recv(8192);
        };
        ILink* link = Open(sockets.server);
        ASSERT_NE(link, nullptr);
        ASSERT_TRUE(link->Recv(8192));
        std::string expected;
        for (int i = 0; i < messages; ++i) {
            std::string message(messageSize, '\0');
            for (std::size_t j = 0; j < messageSize; ++j)
                message[j] = static_cast<char>('A' + (i * 7 + j) % 53);
            ASSERT_EQ(Sockets::send(sockets.client, message.data(), static_cast<int>(messageSize), 0),
                static_cast<int>(messageSize));
            expected += message;
            // One message per receive: each is sent once the one before was delivered.
            ASSERT_TRUE(Eventually([&] { return seen.load() >= expected.size(); })) << "message " << i;
        }
        const std::string rest = TakeStream(link);
        {
            std::lock_guard<std::mutex> guard(mutex);
            EXPECT_EQ(delivered + rest, expected);
        }
        Sockets::closesocket(sockets.client);
        EXPECT_TRUE(WaitClosed(link));
    }
}

// A filter that keeps each received block past its event (passing it on only with the
// next one) still holds it when the link posts its next receive: that receive must
// take another block, or it would write over the bytes the filter has not passed on.
TEST_F(LinkTest, AReceiveNeverTakesABlockAFilterStillHolds)
{
    PassingChain& chain = chain_;
    chain.Reset();
    chain.holdReceived = true;
    owner_.filterChain = &chain;
    const SocketPair sockets = MakeSocketPair();
    std::mutex mutex;
    std::string delivered;
    whenReceived = [&](ILink* link) {
        const std::string data = TakeStream(link);
        {
            std::lock_guard<std::mutex> guard(mutex);
            delivered += data;
        }
        link->Recv(4096);
    };
    ILink* link = Open(sockets.server);
    ASSERT_NE(link, nullptr);
    // Two receives: the first message reaches only the filter, so the program's
    // callback, which posts every later receive, runs only from the second on.
    ASSERT_TRUE(link->Recv(4096));
    ASSERT_TRUE(link->Recv(4096));
    // One message per receive: each is sent once the filter has seen the one before.
    std::string expected;
    constexpr int messages = 32;
    for (int i = 0; i < messages; ++i) {
        const std::string message = "message " + std::to_string(i) + ";";
        ASSERT_EQ(Sockets::send(sockets.client, message.data(), static_cast<int>(message.size()), 0),
            static_cast<int>(message.size()));
        ASSERT_TRUE(Eventually([&] { return chain.receives.load() > i; })) << "message " << i;
        // The last one stays with the filter.
        if (i + 1 < messages)
            expected += message;
        // The first event only keeps its block; every later one passes the one before on.
        if (i > 0) {
            ASSERT_TRUE(Eventually([&] { return Received(link) >= i; })) << "message " << i;
        }
    }
    {
        std::lock_guard<std::mutex> guard(mutex);
        EXPECT_EQ(delivered, expected);
    }
    Sockets::closesocket(sockets.client);
    EXPECT_TRUE(WaitClosed(link));
    chain.Reset();
}

INSTANTIATE_TEST_SUITE_P(Chain, LinkTransferTest, testing::Bool(),
    [](const testing::TestParamInfo<bool>& info) { return info.param ? "Filtered" : "Direct"; });

} // namespace
} // namespace Halvrin::Network::LinkTests
