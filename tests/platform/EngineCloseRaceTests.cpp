// Closing a bound socket while its readiness is on its way ends the connection at once:
// the peer sees the reset (or the end), whatever the engine was doing with the socket's
// wake-ups at that moment. The peers are plain Linux sockets, so that what they see is
// what the kernel did, not what the layer reports.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "EngineFixture.h"
#include "engine/NativePeer.h"

namespace Halvrin::Testing {
namespace {

TEST_F(EngineTest, SocketsClosedWhileTheirDataArrivesEndTheirConnections)
{
    // Each server socket is bound with a receive posted, its peer writes, and the socket
    // is closed from this thread (not its worker) right after, while the engine is
    // busy with the wake-ups of that data.
    constexpr int Links = 200;
    Sockets::SOCKET listener = Listen();
    const unsigned short port = LocalPort(listener);
    std::vector<int> peers;
    std::vector<Sockets::SOCKET> servers;
    std::vector<std::unique_ptr<TestOperation>> receives;
    Signal done;
    for (int i = 0; i < Links; ++i) {
        const int peer = ConnectNative(port);
        ASSERT_GE(peer, 0);
        peers.push_back(peer);
        const Sockets::SOCKET server = Sockets::accept(listener, nullptr, nullptr);
        ASSERT_NE(server, Sockets::INVALID_SOCKET);
        servers.push_back(server);
        ASSERT_TRUE(Bind(server));
        receives.push_back(MakeOperation(1, &done, i));
        ASSERT_TRUE(PostRecv(server, *receives.back()));
    }
    const std::vector<char> data(1000, 'x');
    for (int i = 0; i < Links; ++i) {
        ASSERT_TRUE(SendNative(peers[i], data.data(), data.size()));
        ASSERT_EQ(Sockets::closesocket(servers[i]), 0);
    }
    EXPECT_TRUE(done.WaitFor(Links)) << "every receive completes once, with data or with the close";
    int ended = 0;
    for (int peer : peers) {
        if (PeerSeesTheEnd(peer, Limit()))
            ++ended;
        CloseNative(peer);
    }
    EXPECT_EQ(ended, Links) << "a closed socket whose connection stays up is held open by the engine";
    Sockets::closesocket(listener);
}

// A receive whose completion closes its own socket, on the socket's worker.
struct ClosingReceive {
    TestOperation op;
    Sockets::SOCKET socket = Sockets::INVALID_SOCKET;
};

void CloseInCompletion(TestOperation& op)
{
    auto& receive = reinterpret_cast<ClosingReceive&>(op);
    Sockets::closesocket(receive.socket);
}

TEST(EngineCloseRace, SocketsClosedByTheirOwnCompletionWhileDataKeepsArrivingEndTheirConnections)
{
    // One worker holds every socket; a writer keeps sending to all of them, so that new
    // wake-ups reach the worker while it runs the completions that close the sockets.
    constexpr int Links = 200;
    ThreadPool::_Handle* pool = ThreadPool::CreateHandle(1);
    ASSERT_NE(pool, nullptr);
    Sockets::SOCKET listener = Listen();
    const unsigned short port = LocalPort(listener);
    std::vector<int> peers;
    std::vector<std::unique_ptr<ClosingReceive>> receives;
    Signal done;
    for (int i = 0; i < Links; ++i) {
        const int peer = ConnectNative(port);
        ASSERT_GE(peer, 0);
        peers.push_back(peer);
        auto receive = std::make_unique<ClosingReceive>();
        receive->socket = Sockets::accept(listener, nullptr, nullptr);
        ASSERT_NE(receive->socket, Sockets::INVALID_SOCKET);
        ASSERT_TRUE(
            ThreadPool::BindCompletionCallback(pool, reinterpret_cast<void*>(receive->socket), CompleteTestOperation));
        receive->op.buffer.assign(1, 0);
        receive->op.pool = pool;
        receive->op.done = &done;
        receive->op.then = &CloseInCompletion;
        ASSERT_TRUE(PostRecv(receive->socket, receive->op));
        receives.push_back(std::move(receive));
    }
    std::atomic<bool> writing { true };
    std::thread writer([&] {
        const char byte = 'x';
        while (writing.load()) {
            for (int peer : peers)
                SendNative(peer, &byte, 1); // fails once the far end is gone, which is fine
        }
    });
    const bool completed = done.WaitFor(Links);
    writing = false;
    writer.join();
    EXPECT_TRUE(completed) << "every receive completes once";
    int ended = 0;
    for (int peer : peers) {
        if (PeerSeesTheEnd(peer, Limit()))
            ++ended;
        CloseNative(peer);
    }
    EXPECT_EQ(ended, Links) << "a closed socket whose connection stays up is held open by the engine";
    Sockets::closesocket(listener);
    ThreadPool::DestroyHandle(pool);
}

// A receive whose completion posts the next receive on its socket and then, before it
// returns, lets another thread close that socket and put fresh data on a new one.
struct PostThenLetClose {
    TestOperation op;
    Sockets::SOCKET socket = Sockets::INVALID_SOCKET;
    TestOperation* next = nullptr;
    Signal closeNow;
    Signal closed;
};

void PostNextAndLetClose(TestOperation& op)
{
    auto& first = reinterpret_cast<PostThenLetClose&>(op);
    PostRecv(first.socket, *first.next);
    first.closeNow.Notify();
    first.closed.WaitFor(1);
}

TEST_F(EngineTest, ASocketClosedWhileItsWorkerPostsAReceiveLeavesTheNextDescriptorAlone)
{
    // The socket's worker posts a receive in a completion; another thread closes the
    // socket before that completion returns, and the descriptor number it had goes to
    // a new socket at once, with data waiting. The receive of the closed socket must
    // not reach the new one and take its data.
    SocketPair pair = SocketPair::Make();
    ASSERT_TRUE(Bind(pair.b));
    Signal done;
    auto first = std::make_unique<PostThenLetClose>();
    first->op.buffer.assign(4, 0);
    first->op.done = &done;
    first->op.pool = pool;
    first->op.then = &PostNextAndLetClose;
    first->socket = pair.b;
    auto next = MakeOperation(64, &done, 1);
    first->next = next.get();
    ASSERT_TRUE(PostRecv(pair.b, first->op));
    ASSERT_EQ(Sockets::send(pair.a, "abcd", 4, 0), 4);

    ASSERT_TRUE(first->closeNow.WaitFor(1));
    ASSERT_EQ(Sockets::closesocket(pair.b), 0);
    pair.b = Sockets::INVALID_SOCKET;
    // Either end of the new pair may get the number: each has data waiting.
    int fresh[2] = { -1, -1 };
    ASSERT_TRUE(NativePair(fresh));
    ASSERT_TRUE(SendNative(fresh[0], "fresh", 5));
    ASSERT_TRUE(SendNative(fresh[1], "fresh", 5));
    first->closed.Notify();

    EXPECT_TRUE(done.WaitFor(2)) << "both receives complete, the second with the close";
    EXPECT_EQ(next->completions.load(), 1);
    EXPECT_EQ(next->bytes.load(), 0u);
    for (int end : fresh) {
        char got[8] = {};
        EXPECT_EQ(ReadNative(end, got, sizeof(got), Limit()), 5) << "the new socket's data was taken";
        EXPECT_EQ(std::string(got, 5), "fresh");
        CloseNative(end);
    }
    pair.Close();
}

} // namespace
} // namespace Halvrin::Testing
