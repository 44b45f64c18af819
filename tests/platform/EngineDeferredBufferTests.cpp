// Stream receives posted without a buffer (WSARecvWhenReadable): the buffer is taken
// from the source only when the socket has data, given back when it turns out to have
// none, and a source without memory fails the receive only when there is something
// to read.
#include <algorithm>
#include <vector>

#include "EngineFixture.h"

namespace Halvrin::Testing {
namespace {

// A receive's record with a source of its own: it lends the operation's buffer,
// counts what it lent and what came back, and lends nothing while `refuse` is set.
struct DeferredReceive {
    TestOperation op; // first: the completion finds the record from its OVERLAPPED
    std::atomic<int> taken { 0 };
    std::atomic<int> givenBack { 0 };
    std::atomic<bool> refuse { false };

    int Held() const { return taken.load() - givenBack.load(); }

    static DeferredReceive& Of(Sockets::WSAOVERLAPPED* overlapped)
    {
        return *reinterpret_cast<DeferredReceive*>(overlapped);
    }
    static char* Take(Sockets::WSAOVERLAPPED* overlapped, Sockets::ULONG length)
    {
        DeferredReceive& self = Of(overlapped);
        if (self.refuse.load() || length > self.op.buffer.size())
            return nullptr;
        self.taken.fetch_add(1);
        return self.op.buffer.data();
    }
    static void GiveBack(Sockets::WSAOVERLAPPED* overlapped, char* buffer)
    {
        DeferredReceive& self = Of(overlapped);
        EXPECT_EQ(buffer, self.op.buffer.data());
        self.givenBack.fetch_add(1);
    }
};

constexpr Sockets::RecvBufferSource Source { &DeferredReceive::Take, &DeferredReceive::GiveBack };

class DeferredBufferTest : public EngineTest {
protected:
    std::unique_ptr<DeferredReceive> MakeReceive(std::size_t size, Signal* done)
    {
        auto receive = std::make_unique<DeferredReceive>();
        receive->op.buffer.assign(size, 0);
        receive->op.done = done;
        receive->op.pool = pool;
        return receive;
    }

    // The call's result: 0, or the socket error it failed with (WSA_IO_PENDING
    // included).
    static int Post(Sockets::SOCKET s, DeferredReceive& receive)
    {
        const int result = Sockets::WSARecvWhenReadable(
            s, static_cast<Sockets::ULONG>(receive.op.buffer.size()), &Source, nullptr, &receive.op.overlapped);
        return result == 0 ? 0 : Sockets::WSAGetLastError();
    }

    // Waits until `s` has something to read.
    static bool WaitReadable(Sockets::SOCKET s)
    {
        Sockets::WSAPOLLFD entry { s, Sockets::POLLRDNORM, 0 };
        return Sockets::WSAPoll(&entry, 1, static_cast<int>(Limit().count())) == 1;
    }
};

TEST_F(DeferredBufferTest, AReceiveOnAnIdleSocketHoldsNoBufferUntilDataArrives)
{
    SocketPair pair = SocketPair::Make();
    ASSERT_TRUE(Bind(pair.b));
    Signal done;
    auto receive = MakeReceive(64, &done);
    ASSERT_EQ(Post(pair.b, *receive), Sockets::WSA_IO_PENDING);
    // A fresh socket is tried at once; with nothing there the buffer went back.
    EXPECT_EQ(receive->Held(), 0);
    EXPECT_EQ(receive->op.completions.load(), 0);

    const char data[] = "lazy";
    ASSERT_EQ(Sockets::send(pair.a, data, 4, 0), 4);
    ASSERT_TRUE(done.WaitFor(1));
    EXPECT_EQ(receive->op.completions.load(), 1);
    EXPECT_EQ(receive->op.status.load(), 0u);
    ASSERT_EQ(receive->op.bytes.load(), 4u);
    EXPECT_EQ(std::string(receive->op.buffer.data(), 4), "lazy");
    EXPECT_TRUE(receive->op.onPoolThread.load());
    EXPECT_EQ(receive->Held(), 1) << "the completed receive keeps the buffer it was given";
    pair.Close();
}

TEST_F(DeferredBufferTest, DataThereAtThePostIsReadAtOnceAndCompletesThroughThePool)
{
    SocketPair pair = SocketPair::Make();
    ASSERT_TRUE(Bind(pair.b));
    ASSERT_EQ(Sockets::send(pair.a, "ready", 5, 0), 5);
    ASSERT_TRUE(WaitReadable(pair.b));
    Signal done;
    auto receive = MakeReceive(64, &done);
    ASSERT_EQ(Post(pair.b, *receive), 0);
    ASSERT_TRUE(done.WaitFor(1));
    EXPECT_TRUE(receive->op.onPoolThread.load());
    ASSERT_EQ(receive->op.bytes.load(), 5u);
    EXPECT_EQ(std::string(receive->op.buffer.data(), 5), "ready");
    EXPECT_EQ(receive->taken.load(), 1);
    EXPECT_EQ(receive->givenBack.load(), 0);
    pair.Close();
}

TEST_F(DeferredBufferTest, NoBufferWithDataThereFailsThePostAndTheDataStaysForTheNext)
{
    SocketPair pair = SocketPair::Make();
    ASSERT_TRUE(Bind(pair.b));
    ASSERT_EQ(Sockets::send(pair.a, "kept", 4, 0), 4);
    ASSERT_TRUE(WaitReadable(pair.b));
    Signal done;
    auto refused = MakeReceive(64, &done);
    refused->refuse = true;
    EXPECT_EQ(Post(pair.b, *refused), Sockets::WSAENOBUFS);

    auto next = MakeReceive(64, &done);
    ASSERT_EQ(Post(pair.b, *next), 0);
    ASSERT_TRUE(done.WaitFor(1));
    ASSERT_EQ(next->op.bytes.load(), 4u);
    EXPECT_EQ(std::string(next->op.buffer.data(), 4), "kept");
    EXPECT_EQ(refused->op.completions.load(), 0) << "a refused post never completes";
    pair.Close();
}

TEST_F(DeferredBufferTest, NoBufferWhenDataArrivesCompletesThePendingReceiveWithNoBuffers)
{
    SocketPair pair = SocketPair::Make();
    ASSERT_TRUE(Bind(pair.b));
    Signal done;
    auto receive = MakeReceive(64, &done);
    receive->refuse = true;
    // Nothing to read yet: without a buffer the receive waits all the same.
    ASSERT_EQ(Post(pair.b, *receive), Sockets::WSA_IO_PENDING);
    ASSERT_EQ(Sockets::send(pair.a, "late", 4, 0), 4);
    ASSERT_TRUE(done.WaitFor(1));
    EXPECT_EQ(receive->op.status.load(), static_cast<unsigned int>(Sockets::WSAENOBUFS));
    EXPECT_EQ(receive->op.bytes.load(), 0u);
    EXPECT_TRUE(receive->op.onPoolThread.load());

    // The bytes are still in the socket for a receive that has a buffer.
    auto next = MakeReceive(64, &done);
    ASSERT_EQ(Post(pair.b, *next), 0);
    ASSERT_TRUE(done.WaitFor(2));
    ASSERT_EQ(next->op.bytes.load(), 4u);
    EXPECT_EQ(std::string(next->op.buffer.data(), 4), "late");
    pair.Close();
}

TEST_F(DeferredBufferTest, ALargeReceiveTakesAllThatWaitsInOneCompletion)
{
    // A receive without a buffer asks for 64 KiB on a socket last seen empty, and that
    // much waits by the time it is made: it completes with all of it at once, whatever
    // the size of the buffers the engine reads into first.
    SocketPair pair = SocketPair::Make();
    ASSERT_TRUE(Bind(pair.b));
    Signal done;
    auto first = MakeReceive(64, &done);
    ASSERT_EQ(Post(pair.b, *first), Sockets::WSA_IO_PENDING);
    ASSERT_EQ(Sockets::send(pair.a, "x", 1, 0), 1);
    ASSERT_TRUE(done.WaitFor(1));
    ASSERT_EQ(first->op.bytes.load(), 1u);

    constexpr std::size_t Size = 64 * 1024;
    std::vector<char> data(Size);
    for (std::size_t i = 0; i < Size; ++i)
        data[i] = static_cast<char>(i * 7 + i / 251);
    ASSERT_EQ(Sockets::send(pair.a, data.data(), static_cast<int>(Size), 0), static_cast<int>(Size));
    ASSERT_TRUE(Eventually([&] {
        Sockets::u_long waiting = 0;
        return Sockets::ioctlsocket(pair.b, Sockets::FIONREAD, &waiting) == 0 && waiting == Size;
    }));

    auto large = MakeReceive(Size, &done);
    const int posted = Post(pair.b, *large);
    ASSERT_TRUE(posted == 0 || posted == Sockets::WSA_IO_PENDING) << posted;
    ASSERT_TRUE(done.WaitFor(2));
    ASSERT_EQ(large->op.bytes.load(), Size);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), large->op.buffer.begin()));
    pair.Close();
}

TEST_F(DeferredBufferTest, ReceivesWithAndWithoutBuffersKeepPostingOrder)
{
    SocketPair pair = SocketPair::Make();
    ASSERT_TRUE(Bind(pair.b));
    Signal done;
    constexpr int Count = 16;
    constexpr std::size_t Piece = 5;
    std::vector<std::unique_ptr<DeferredReceive>> deferred;
    std::vector<std::unique_ptr<TestOperation>> plain;
    std::vector<TestOperation*> inOrder;
    for (int i = 0; i < Count; ++i) {
        if (i % 2 == 0) {
            deferred.push_back(MakeReceive(Piece, &done));
            deferred.back()->op.index = i;
            ASSERT_EQ(Post(pair.b, *deferred.back()), Sockets::WSA_IO_PENDING);
            inOrder.push_back(&deferred.back()->op);
        } else {
            plain.push_back(MakeOperation(Piece, &done, i));
            ASSERT_TRUE(PostRecv(pair.b, *plain.back()));
            inOrder.push_back(plain.back().get());
        }
    }
    std::vector<char> data(Count * Piece);
    for (int i = 0; i < Count; ++i)
        std::fill_n(data.begin() + i * Piece, Piece, static_cast<char>('a' + i));
    ASSERT_EQ(Sockets::send(pair.a, data.data(), static_cast<int>(data.size()), 0), static_cast<int>(data.size()));
    ASSERT_TRUE(done.WaitFor(Count));
    for (TestOperation* op : inOrder) {
        ASSERT_EQ(op->bytes.load(), Piece);
        EXPECT_EQ(op->buffer, std::vector<char>(Piece, static_cast<char>('a' + op->index))) << "receive " << op->index;
    }
    pair.Close();
}

TEST_F(DeferredBufferTest, ClosingTheSocketCancelsAWaitingReceiveWithoutTakingABuffer)
{
    SocketPair pair = SocketPair::Make();
    ASSERT_TRUE(Bind(pair.b));
    Signal done;
    auto receive = MakeReceive(64, &done);
    ASSERT_EQ(Post(pair.b, *receive), Sockets::WSA_IO_PENDING);
    Sockets::closesocket(pair.b);
    pair.b = Sockets::INVALID_SOCKET;
    ASSERT_TRUE(done.WaitFor(1));
    EXPECT_EQ(receive->op.bytes.load(), 0u);
    EXPECT_NE(receive->op.status.load(), 0u);
    EXPECT_EQ(receive->Held(), 0);
    pair.Close();
}

} // namespace
} // namespace Halvrin::Testing
