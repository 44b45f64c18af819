// Transfers posted from the socket's own pool thread (inside a completion), where the
// io_uring engine hands them to the kernel instead of waiting for readiness: what a
// receive without a buffer reads is not all that is there, a close completes what the
// kernel still has once with 0 bytes and in posting order, and the pool's destruction
// completes it once before it returns. On epoll the same posts wait for readiness; the
// outcomes are the same.
#include "EngineFixture.h"

namespace Halvrin::Testing {
namespace {

// A receive whose buffer is taken only once data is there: its own vector.
struct LazyReceive {
    TestOperation op; // first: the completion finds the record from its OVERLAPPED

    static char* Take(Sockets::WSAOVERLAPPED* overlapped, Sockets::ULONG length)
    {
        auto& self = *reinterpret_cast<LazyReceive*>(overlapped);
        return length <= self.op.buffer.size() ? self.op.buffer.data() : nullptr;
    }
    static void GiveBack(Sockets::WSAOVERLAPPED*, char*) { }
};

constexpr Sockets::RecvBufferSource Source { &LazyReceive::Take, &LazyReceive::GiveBack };

bool PostLazy(Sockets::SOCKET s, LazyReceive& receive)
{
    const int result = Sockets::WSARecvWhenReadable(
        s, static_cast<Sockets::ULONG>(receive.op.buffer.size()), &Source, nullptr, &receive.op.overlapped);
    return result == 0 || Sockets::WSAGetLastError() == Sockets::WSA_IO_PENDING;
}

// What the completion of the starter posts on the socket's worker.
struct WorkerPosts {
    Sockets::SOCKET socket = Sockets::INVALID_SOCKET;
    std::vector<LazyReceive*> receives;
    std::atomic<bool> posted { false };
    std::atomic<bool> refused { false };
};
WorkerPosts* current = nullptr;

// The order completions arrived in, by operation index.
std::mutex orderLock;
std::vector<int> order;

void NoteOrder(TestOperation& op)
{
    std::lock_guard<std::mutex> guard(orderLock);
    order.push_back(op.index);
}

void PostFromWorker(TestOperation&)
{
    for (LazyReceive* receive : current->receives) {
        if (!PostLazy(current->socket, *receive))
            current->refused = true;
    }
    current->posted = true;
}

class WorkerPostTest : public EngineTest {
protected:
    void SetUp() override
    {
        EngineTest::SetUp();
        order.clear();
        pair = SocketPair::Make();
        ASSERT_TRUE(Bind(pair.b));
    }
    void TearDown() override
    {
        pair.Close();
        EngineTest::TearDown();
        current = nullptr;
    }

    std::unique_ptr<LazyReceive> MakeLazy(std::size_t size, Signal* done, int index)
    {
        auto receive = std::make_unique<LazyReceive>();
        receive->op.buffer.assign(size, 0);
        receive->op.done = done;
        receive->op.index = index;
        receive->op.pool = pool;
        receive->op.then = &NoteOrder;
        return receive;
    }

    // Has `posts` posted from inside a completion on the socket's worker: a receive
    // of one byte, completed by a byte from the peer, posts them.
    void PostOnWorker(WorkerPosts& posts)
    {
        posts.socket = pair.b;
        current = &posts;
        Signal started;
        starter = MakeOperation(1, &started, -1);
        starter->then = &PostFromWorker;
        ASSERT_TRUE(PostRecv(pair.b, *starter));
        ASSERT_EQ(Sockets::send(pair.a, "s", 1, 0), 1);
        ASSERT_TRUE(started.WaitFor(1));
        ASSERT_TRUE(posts.posted.load());
        ASSERT_FALSE(posts.refused.load());
    }

    SocketPair pair;
    std::unique_ptr<TestOperation> starter;
};

TEST_F(WorkerPostTest, WhatOneReceiveLeftIsReadByTheNextPostedFromAnotherThread)
{
    Signal done;
    auto first = MakeLazy(64 * 1024, &done, 0);
    WorkerPosts posts;
    posts.receives = { first.get() };
    PostOnWorker(posts);

    // More than one receive takes; nothing more is sent after it, so no new edge
    // announces what is left.
    constexpr std::size_t total = 60 * 1024;
    std::vector<char> data(total);
    for (std::size_t i = 0; i < total; ++i)
        data[i] = static_cast<char>(i * 7 + i / 251);
    ASSERT_EQ(Sockets::send(pair.a, data.data(), static_cast<int>(total), 0), static_cast<int>(total));
    ASSERT_TRUE(done.WaitFor(1));
    std::size_t received = first->op.bytes.load();
    ASSERT_GT(received, 0u);
    std::vector<char> got(first->op.buffer.begin(), first->op.buffer.begin() + static_cast<long>(received));

    std::vector<std::unique_ptr<LazyReceive>> later;
    while (received < total) {
        later.push_back(MakeLazy(64 * 1024, &done, static_cast<int>(later.size()) + 1));
        ASSERT_TRUE(PostLazy(pair.b, *later.back()));
        ASSERT_TRUE(done.WaitFor(static_cast<int>(later.size()) + 1)) << "after " << received << " bytes";
        const unsigned int bytes = later.back()->op.bytes.load();
        ASSERT_GT(bytes, 0u);
        got.insert(got.end(), later.back()->op.buffer.begin(), later.back()->op.buffer.begin() + bytes);
        received += bytes;
    }
    EXPECT_EQ(got, data);
}

// Closing the socket, or destroying its pool, with receives pending that were posted
// on its worker: each completes once, with 0 bytes; after a close in posting order.
enum class Ending { CloseSocket, DestroyPool };

class WorkerPostEnding : public WorkerPostTest, public ::testing::WithParamInterface<Ending> { };

TEST_P(WorkerPostEnding, CompletesPendingReceivesOnceInPostingOrder)
{
    constexpr int Count = 3;
    Signal done;
    std::vector<std::unique_ptr<LazyReceive>> receives;
    WorkerPosts posts;
    for (int i = 0; i < Count; ++i) {
        receives.push_back(MakeLazy(64, &done, i));
        posts.receives.push_back(receives.back().get());
    }
    PostOnWorker(posts);
    EXPECT_EQ(done.Count(), 0);

    if (GetParam() == Ending::CloseSocket) {
        ASSERT_EQ(Sockets::closesocket(pair.b), 0);
        pair.b = Sockets::INVALID_SOCKET;
        ASSERT_TRUE(done.WaitFor(Count));
    } else {
        ThreadPool::DestroyHandle(pool);
        pool = nullptr;
        EXPECT_EQ(done.Count(), Count) << "the destruction returned before every receive completed";
    }
    for (const auto& receive : receives) {
        EXPECT_EQ(receive->op.completions.load(), 1) << "receive " << receive->op.index;
        EXPECT_EQ(receive->op.bytes.load(), 0u) << "receive " << receive->op.index;
        EXPECT_NE(receive->op.status.load(), 0u) << "receive " << receive->op.index;
    }
    // A close hands them to the socket's worker in posting order. A pool being
    // destroyed lets all of its workers run what is left, so there they may overlap.
    if (GetParam() == Ending::CloseSocket) {
        std::lock_guard<std::mutex> guard(orderLock);
        EXPECT_EQ(order, (std::vector<int> { 0, 1, 2 }));
    }
}

INSTANTIATE_TEST_SUITE_P(Endings, WorkerPostEnding, ::testing::Values(Ending::CloseSocket, Ending::DestroyPool),
    [](const ::testing::TestParamInfo<Ending>& info) {
        return std::string(info.param == Ending::CloseSocket ? "CloseSocket" : "DestroyPool");
    });

} // namespace
} // namespace Halvrin::Testing
