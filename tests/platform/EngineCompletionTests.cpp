// The completion engine's contract: exactly-once completion on a pool thread, never
// inside the post, posting order per direction, cancellation by close, and no stale
// completion through a reused descriptor number.
#include <algorithm>
#include <numeric>
#include <set>

#include "EngineFixture.h"

namespace Halvrin::Testing {
namespace {

TEST_F(EngineTest, ReceivesTakeTheStreamsBytesInPostingOrder)
{
    SocketPair pair = SocketPair::Make();
    ASSERT_TRUE(Bind(pair.b));
    Signal done;
    constexpr int Count = 64;
    constexpr std::size_t Piece = 7;
    std::vector<std::unique_ptr<TestOperation>> receives;
    for (int i = 0; i < Count; ++i) {
        receives.push_back(MakeOperation(Piece, &done, i));
        ASSERT_TRUE(PostRecv(pair.b, *receives.back()));
    }

    // One write with every piece: byte k of piece i is i, so each receive shows
    // whether it got its own piece.
    std::vector<char> data(Count * Piece);
    for (int i = 0; i < Count; ++i)
        std::fill_n(data.begin() + i * Piece, Piece, static_cast<char>(i));
    ASSERT_EQ(Sockets::send(pair.a, data.data(), static_cast<int>(data.size()), 0), static_cast<int>(data.size()));

    ASSERT_TRUE(done.WaitFor(Count));
    for (auto& op : receives) {
        EXPECT_EQ(op->completions.load(), 1);
        ASSERT_EQ(op->bytes.load(), Piece);
        EXPECT_EQ(op->buffer, std::vector<char>(Piece, static_cast<char>(op->index))) << "receive " << op->index;
    }
    pair.Close();
}

TEST_F(EngineTest, SendsLeaveInPostingOrderAndEachCompletesWithItsLength)
{
    SocketPair pair = SocketPair::Make();
    ASSERT_TRUE(Bind(pair.a));
    Signal done;
    constexpr int Count = 200;
    constexpr std::size_t Size = 4096; // more than the socket buffers take at once
    std::vector<std::unique_ptr<TestOperation>> sends;
    for (int i = 0; i < Count; ++i) {
        sends.push_back(MakeOperation(Size, &done, i));
        std::fill(sends.back()->buffer.begin(), sends.back()->buffer.end(), static_cast<char>(i));
        ASSERT_TRUE(PostSend(pair.a, *sends.back()));
    }

    std::vector<char> received(Count * Size);
    std::size_t got = 0;
    while (got < received.size()) {
        const int n = Sockets::recv(pair.b, received.data() + got, static_cast<int>(received.size() - got), 0);
        ASSERT_GT(n, 0);
        got += static_cast<std::size_t>(n);
    }
    ASSERT_TRUE(done.WaitFor(Count));
    for (int i = 0; i < Count; ++i) {
        EXPECT_EQ(sends[i]->completions.load(), 1);
        EXPECT_EQ(sends[i]->bytes.load(), Size);
        ASSERT_TRUE(std::all_of(received.begin() + i * Size, received.begin() + (i + 1) * Size,
            [i](char c) { return c == static_cast<char>(i); }))
            << "send " << i << " arrived out of order";
    }
    pair.Close();
}

TEST_F(EngineTest, CompletionArrivesOnAPoolThreadNeverInsideThePost)
{
    SocketPair pair = SocketPair::Make();
    ASSERT_TRUE(Bind(pair.a));
    ASSERT_TRUE(Bind(pair.b));

    // The data is already waiting when the receive is posted, and the send fits the
    // buffer: both are done at once, and still complete through the pool.
    ASSERT_EQ(Sockets::send(pair.b, "x", 1, 0), 1);
    ASSERT_TRUE(Eventually([&] {
        Sockets::WSAPOLLFD entry { pair.a, Sockets::POLLIN, 0 };
        return Sockets::WSAPoll(&entry, 1, 0) == 1;
    }));
    Signal done;
    auto recv = MakeOperation(1, &done);
    auto send = MakeOperation(1, &done);
    Sockets::WSABUF none { 0, nullptr };
    ASSERT_EQ(Sockets::WSARecv(pair.a, &none, 0, nullptr, nullptr, &recv->overlapped, nullptr), Sockets::SOCKET_ERROR)
        << "a post with no buffer is refused";
    ASSERT_TRUE(PostRecv(pair.a, *recv));
    ASSERT_TRUE(PostSend(pair.a, *send));
    ASSERT_TRUE(done.WaitFor(2));
    for (TestOperation* op : { recv.get(), send.get() }) {
        EXPECT_TRUE(op->onPoolThread);
        EXPECT_NE(op->thread, std::this_thread::get_id());
        EXPECT_EQ(op->bytes.load(), 1u);
    }
    pair.Close();
}

// A post made inside a completion must not complete inside that post: not on the
// posting worker while it is still in the call (another worker may run it at once).
thread_local bool insidePost = false;

struct NestedPost {
    Sockets::SOCKET socket = Sockets::INVALID_SOCKET;
    std::unique_ptr<TestOperation> inner;
    std::atomic<bool> ranInsidePost { false };
};
NestedPost* nested = nullptr;

TEST_F(EngineTest, APostFromACompletionNeverCompletesInsideThePost)
{
    SocketPair pair = SocketPair::Make();
    ASSERT_TRUE(Bind(pair.a));
    NestedPost state;
    state.socket = pair.a;
    nested = &state;
    Signal done;
    std::vector<std::unique_ptr<TestOperation>> outers;
    state.inner = MakeOperation(1, &done);
    state.inner->then = [](TestOperation&) {
        if (insidePost)
            nested->ranInsidePost = true;
    };
    auto outer = MakeOperation(1, nullptr);
    outer->then = [](TestOperation&) {
        insidePost = true;
        PostSend(nested->socket, *nested->inner);
        insidePost = false;
    };
    ASSERT_TRUE(PostSend(pair.a, *outer));
    ASSERT_TRUE(done.WaitFor(1));
    EXPECT_FALSE(state.ranInsidePost);
    EXPECT_TRUE(state.inner->onPoolThread);
    ThreadPool::DestroyHandle(pool);
    pool = nullptr;
    nested = nullptr;
    pair.Close();
}

TEST_F(EngineTest, CloseCompletesEveryPendingOperationWithZeroAndNothingLater)
{
    SocketPair pair = SocketPair::Make();
    ASSERT_TRUE(Bind(pair.a));
    Signal done;
    std::vector<std::unique_ptr<TestOperation>> ops;
    ASSERT_TRUE(PostReceives(pair.a, 8, done, ops));
    int sendsPending = 0;
    for (int i = 0; i < 64 && sendsPending < 4; ++i) {
        ops.push_back(MakeOperation(1 << 20, &done, 100 + i));
        ASSERT_TRUE(PostSend(pair.a, *ops.back()));
        if (Sockets::WSAGetLastError() == Sockets::WSA_IO_PENDING)
            ++sendsPending;
    }
    ASSERT_GE(sendsPending, 1);
    const int total = static_cast<int>(ops.size());
    // The first sends went into the buffers at once and complete with their length;
    // the rest wait for room that the peer, which does not read, never makes.
    const Sockets::SOCKET closed = pair.a;
    ASSERT_EQ(Sockets::closesocket(pair.a), 0);
    pair.a = Sockets::INVALID_SOCKET;
    ASSERT_TRUE(done.WaitFor(total));
    int cancelled = 0;
    for (auto& op : ops) {
        EXPECT_EQ(op->completions.load(), 1) << "operation " << op->index;
        if (op->index < 100) {
            EXPECT_EQ(op->bytes.load(), 0u) << "receive " << op->index;
        }
        if (op->bytes.load() == 0)
            ++cancelled;
    }
    EXPECT_GE(cancelled, 8 + 1);

    // Nothing else arrives: a later post on the closed handle is refused, and the
    // counts stay as they are after the pool has run everything it holds.
    auto late = MakeOperation(4, &done);
    EXPECT_FALSE(PostRecv(closed, *late));
    ThreadPool::DestroyHandle(pool);
    pool = nullptr;
    for (auto& op : ops)
        EXPECT_EQ(op->completions.load(), 1);
    EXPECT_EQ(late->completions.load(), 0);
    pair.Close();
}

TEST_F(EngineTest, AReusedDescriptorNumberNeverReachesTheOldSocket)
{
    // Close a socket with a receive pending and open new ones at once: the kernel
    // hands out the same descriptor number, but the old handle stays dead and the new
    // socket's data reaches only the new socket's receive.
    for (int round = 0; round < 50; ++round) {
        SocketPair first = SocketPair::Make();
        ASSERT_TRUE(Bind(first.a));
        Signal oldDone;
        auto oldRecv = MakeOperation(8, &oldDone);
        ASSERT_TRUE(PostRecv(first.a, *oldRecv));
        [[maybe_unused]] const Sockets::SOCKET oldHandle = first.a;
        ASSERT_EQ(Sockets::closesocket(first.a), 0);
        first.a = Sockets::INVALID_SOCKET;

        SocketPair second = SocketPair::Make();
#if !defined(_WIN32)
        EXPECT_NE(second.a, oldHandle);
        EXPECT_NE(second.b, oldHandle);
#endif
        ASSERT_TRUE(Bind(second.a));
        Signal newDone;
        auto newRecv = MakeOperation(8, &newDone);
        ASSERT_TRUE(PostRecv(second.a, *newRecv));
#if !defined(_WIN32)
        // The old handle is refused for every call, though its number may be in use.
        // Winsock, unlike the Linux layer's handles, gives a closed socket's handle
        // value to the next socket, so there the old value may name a new socket.
        char byte = 0;
        EXPECT_EQ(Sockets::send(oldHandle, &byte, 1, 0), Sockets::SOCKET_ERROR);
        EXPECT_EQ(Sockets::WSAGetLastError(), Sockets::WSAENOTSOCK);
        EXPECT_FALSE(Bind(oldHandle));
#endif

        ASSERT_EQ(Sockets::send(second.b, "new-data", 8, 0), 8);
        ASSERT_TRUE(newDone.WaitFor(1));
        ASSERT_TRUE(oldDone.WaitFor(1));
        EXPECT_EQ(oldRecv->bytes.load(), 0u);
        EXPECT_EQ(oldRecv->completions.load(), 1);
        EXPECT_EQ(newRecv->bytes.load(), 8u);
        EXPECT_EQ(std::string(newRecv->buffer.begin(), newRecv->buffer.end()), "new-data");
        first.Close();
        second.Close();
    }
}

TEST_F(EngineTest, ExactlyOnceUnderManySocketsAndThreads)
{
    // Many pairs, each echoing a counted number of messages, posted from several
    // application threads at once; every operation completes exactly once.
    constexpr int Pairs = 16;
    constexpr int PerPair = 200;
    std::vector<SocketPair> pairs;
    for (int i = 0; i < Pairs; ++i) {
        pairs.push_back(SocketPair::Make());
        ASSERT_TRUE(Bind(pairs.back().a));
        ASSERT_TRUE(Bind(pairs.back().b));
    }
    Signal done;
    std::vector<std::vector<std::unique_ptr<TestOperation>>> ops(Pairs);
    for (int i = 0; i < Pairs; ++i) {
        for (int k = 0; k < PerPair; ++k) {
            ops[i].push_back(MakeOperation(3, &done, k)); // receive on b
            ops[i].push_back(MakeOperation(3, &done, k)); // send on a
        }
    }
    std::vector<std::thread> posters;
    for (int i = 0; i < Pairs; ++i) {
        posters.emplace_back([&, i] {
            for (int k = 0; k < PerPair; ++k) {
                TestOperation& recv = *ops[i][2 * k];
                TestOperation& send = *ops[i][2 * k + 1];
                send.buffer = { static_cast<char>(i), static_cast<char>(k & 0xFF), static_cast<char>(k >> 8) };
                EXPECT_TRUE(PostRecv(pairs[i].b, recv));
                EXPECT_TRUE(PostSend(pairs[i].a, send));
            }
        });
    }
    for (auto& poster : posters)
        poster.join();
    ASSERT_TRUE(done.WaitFor(Pairs * PerPair * 2));

    for (int i = 0; i < Pairs; ++i) {
        std::vector<char> stream;
        for (int k = 0; k < PerPair; ++k) {
            EXPECT_EQ(ops[i][2 * k]->completions.load(), 1);
            EXPECT_EQ(ops[i][2 * k + 1]->completions.load(), 1);
            EXPECT_TRUE(ops[i][2 * k]->onPoolThread);
        }
        // Receives were posted in order, so the bytes they hold, joined, are the bytes
        // sent, in order.
        std::vector<char> expected;
        for (int k = 0; k < PerPair; ++k) {
            const auto& op = ops[i][2 * k];
            stream.insert(stream.end(), op->buffer.begin(), op->buffer.begin() + op->bytes.load());
            expected.insert(
                expected.end(), { static_cast<char>(i), static_cast<char>(k & 0xFF), static_cast<char>(k >> 8) });
        }
        EXPECT_EQ(stream.size(), expected.size());
        EXPECT_EQ(stream, expected) << "pair " << i;
    }
    for (auto& pair : pairs)
        pair.Close();
}

TEST_F(EngineTest, EndOfStreamCompletesEveryPendingReceiveWithZero)
{
    SocketPair pair = SocketPair::Make();
    ASSERT_TRUE(Bind(pair.a));
    Signal done;
    std::vector<std::unique_ptr<TestOperation>> receives;
    ASSERT_TRUE(PostReceives(pair.a, 4, done, receives));
    Sockets::closesocket(pair.b);
    pair.b = Sockets::INVALID_SOCKET;
    ASSERT_TRUE(done.WaitFor(4));
    for (auto& op : receives) {
        EXPECT_EQ(op->completions.load(), 1);
        EXPECT_EQ(op->bytes.load(), 0u);
    }
    pair.Close();
}

TEST_F(EngineTest, TheSendCapMakesASendCompleteInPart)
{
    SocketPair pair = SocketPair::Make();
    ASSERT_TRUE(Bind(pair.a));
    System::Testing::SetSendCompletionCap(100);
    Signal done;
    auto send = MakeOperation(1000, &done);
    ASSERT_TRUE(PostSend(pair.a, *send));
    ASSERT_TRUE(done.WaitFor(1));
    EXPECT_EQ(send->bytes.load(), 100u);
    char buffer[1000];
    EXPECT_EQ(Sockets::recv(pair.b, buffer, sizeof(buffer), 0), 100);
    pair.Close();
}

TEST_F(EngineTest, PostsAreRefusedOnUnboundAndInvalidSockets)
{
    SocketPair pair = SocketPair::Make();
    Signal done;
    auto op = MakeOperation(4, &done);
    EXPECT_FALSE(PostRecv(pair.a, *op)) << "nothing would complete it";
    EXPECT_EQ(Sockets::WSAGetLastError(), Sockets::WSAEINVAL);
    EXPECT_FALSE(PostRecv(Sockets::INVALID_SOCKET, *op));
    EXPECT_EQ(Sockets::WSAGetLastError(), Sockets::WSAENOTSOCK);
    EXPECT_TRUE(Bind(pair.a));
    EXPECT_FALSE(Bind(pair.a)) << "a socket is bound once";
    EXPECT_FALSE(ThreadPool::BindCompletionCallback(nullptr, reinterpret_cast<void*>(pair.b), CompleteTestOperation));
    pair.Close();
    EXPECT_EQ(op->completions.load(), 0);
}

} // namespace
} // namespace Halvrin::Testing

namespace Halvrin::Testing {
namespace {

TEST_F(EngineTest, DataAndTheEndOfStreamArrivingTogetherAreBothReceived)
{
    // The peer writes and closes before anything is posted: one readiness edge carries
    // both. Receives posted one after the other must see the data, then the end, though
    // no further edge will come.
    for (int round = 0; round < 20; ++round) {
        SocketPair pair = SocketPair::Make();
        ASSERT_EQ(Sockets::send(pair.b, "tail", 4, 0), 4);
        Sockets::closesocket(pair.b);
        pair.b = Sockets::INVALID_SOCKET;
        ASSERT_TRUE(Eventually([&] {
            Sockets::WSAPOLLFD entry { pair.a, Sockets::POLLIN, 0 };
            return Sockets::WSAPoll(&entry, 1, 0) == 1;
        }));
        ASSERT_TRUE(Bind(pair.a));
        Signal first;
        auto data = MakeOperation(100, &first);
        ASSERT_TRUE(PostRecv(pair.a, *data));
        ASSERT_TRUE(first.WaitFor(1));
        EXPECT_EQ(data->bytes.load(), 4u);
        Signal second;
        auto end = MakeOperation(100, &second);
        ASSERT_TRUE(PostRecv(pair.a, *end));
        ASSERT_TRUE(second.WaitFor(1)) << "the end of the stream was never reported";
        EXPECT_EQ(end->bytes.load(), 0u);
        pair.Close();
    }
}

} // namespace
} // namespace Halvrin::Testing
