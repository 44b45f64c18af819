// What the engine's contract tests share: a pool, connected socket pairs on loopback,
// and operation records that count their completions.
#pragma once

#include <atomic>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "LoopbackAddress.h"
#include "Platform/Sockets.h"
#include "System/TestSwitches.h"
#include "System/ThreadPool.h"
#include "TestSupport.h"

namespace Halvrin::Testing {

namespace Sockets = ::Halvrin::Platform::Sockets;
namespace ThreadPool = ::Halvrin::System::Threading::ThreadPool;

// One overlapped operation of a test. The OVERLAPPED comes first, so the completion
// finds the record from its address.
struct TestOperation {
    Sockets::OVERLAPPED overlapped{};
    int index = 0;
    std::vector<char> buffer;
    std::atomic<int> completions{0};
    std::atomic<unsigned int> bytes{0};
    std::atomic<unsigned int> status{0};
    std::atomic<bool> onPoolThread{false};
    std::thread::id thread;
    Signal* done = nullptr;
    ThreadPool::_Handle* pool = nullptr;
    // Runs inside the completion, after the counts are updated.
    void (*then)(TestOperation&) = nullptr;
};

inline void CompleteTestOperation(unsigned int status, unsigned int bytes, void* overlapped)
{
    auto* op = reinterpret_cast<TestOperation*>(overlapped);
    op->status = status;
    op->bytes = bytes;
    op->thread = std::this_thread::get_id();
    op->onPoolThread = ThreadPool::IsPoolThread(op->pool);
    op->completions.fetch_add(1);
    if (op->then != nullptr)
        op->then(*op);
    if (op->done != nullptr)
        op->done->Notify();
}

// A listening socket on 127.0.0.1 and a free port.
inline Sockets::SOCKET Listen()
{
    Sockets::SOCKET listener = Sockets::WSASocketW(Sockets::AF_INET, Sockets::SOCK_STREAM, 0, nullptr, 0,
                                                   Sockets::WSA_FLAG_OVERLAPPED);
    EXPECT_NE(listener, Sockets::INVALID_SOCKET);
    auto address = LoopbackAddress(0);
    EXPECT_EQ(Sockets::bind(listener, reinterpret_cast<Sockets::sockaddr*>(&address), sizeof(address)), 0);
    EXPECT_EQ(Sockets::listen(listener, 64), 0);
    return listener;
}

// A connected pair of TCP sockets on loopback.
struct SocketPair {
    Sockets::SOCKET a = Sockets::INVALID_SOCKET;
    Sockets::SOCKET b = Sockets::INVALID_SOCKET;

    static SocketPair Make()
    {
        SocketPair pair;
        Sockets::SOCKET listener = Listen();
        auto address = LoopbackAddress(LocalPort(listener));
        pair.a = Sockets::WSASocketW(Sockets::AF_INET, Sockets::SOCK_STREAM, 0, nullptr, 0,
                                     Sockets::WSA_FLAG_OVERLAPPED);
        EXPECT_EQ(Sockets::connect(pair.a, reinterpret_cast<Sockets::sockaddr*>(&address), sizeof(address)), 0);
        pair.b = Sockets::accept(listener, nullptr, nullptr);
        EXPECT_NE(pair.b, Sockets::INVALID_SOCKET);
        Sockets::closesocket(listener);
        return pair;
    }

    void Close()
    {
        if (a != Sockets::INVALID_SOCKET)
            Sockets::closesocket(a);
        if (b != Sockets::INVALID_SOCKET)
            Sockets::closesocket(b);
        a = b = Sockets::INVALID_SOCKET;
    }
};

// Posts a receive (or a send of `op.buffer`) on a bound socket; true when it was made
// (done at once or pending).
inline bool PostRecv(Sockets::SOCKET s, TestOperation& op)
{
    Sockets::WSABUF buffer{static_cast<Sockets::ULONG>(op.buffer.size()), op.buffer.data()};
    Sockets::DWORD flags = 0;
    const int result = Sockets::WSARecv(s, &buffer, 1, nullptr, &flags, &op.overlapped, nullptr);
    return result == 0 || Sockets::WSAGetLastError() == Sockets::WSA_IO_PENDING;
}

inline bool PostSend(Sockets::SOCKET s, TestOperation& op)
{
    Sockets::WSABUF buffer{static_cast<Sockets::ULONG>(op.buffer.size()), op.buffer.data()};
    const int result = Sockets::WSASend(s, &buffer, 1, nullptr, 0, &op.overlapped, nullptr);
    return result == 0 || Sockets::WSAGetLastError() == Sockets::WSA_IO_PENDING;
}

class EngineTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        System::Testing::ResetAll();
        pool = ThreadPool::CreateHandle(4);
        ASSERT_NE(pool, nullptr);
    }

    void TearDown() override
    {
        ThreadPool::DestroyHandle(pool);
        System::Testing::ResetAll();
    }

    bool Bind(Sockets::SOCKET s)
    {
        return ThreadPool::BindCompletionCallback(pool, reinterpret_cast<void*>(s), CompleteTestOperation);
    }

    std::unique_ptr<TestOperation> MakeOperation(std::size_t size, Signal* done, int index = 0)
    {
        auto op = std::make_unique<TestOperation>();
        op->buffer.assign(size, 0);
        op->done = done;
        op->index = index;
        op->pool = pool;
        return op;
    }

    // Posts `count` receives of 16 bytes on `socket`, numbered from 0, each kept in
    // `ops`; false when one is refused.
    bool PostReceives(Sockets::SOCKET socket, int count, Signal& done, std::vector<std::unique_ptr<TestOperation>>& ops)
    {
        for (int i = 0; i < count; ++i) {
            ops.push_back(MakeOperation(16, &done, i));
            if (!PostRecv(socket, *ops.back()))
                return false;
        }
        return true;
    }

    ThreadPool::_Handle* pool = nullptr;
};

} // namespace Halvrin::Testing
