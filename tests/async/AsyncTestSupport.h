// Pieces the asynchronous I/O tests share: a pool per test, connected loopback
// sockets, and an operation record that reports how it completed and when it died.
#pragma once

#include <atomic>
#include <list>
#include <stdexcept>

#include <gtest/gtest.h>

#include "Async/AsyncResult.h"
#include "LoopbackAddress.h"
#include "Network/Types.h"
#include "System/Imports.h"
#include "TestSupport.h"

namespace Halvrin::Network::AsyncTests {

namespace Sockets = Impl::Sockets;
namespace ThreadPool = Impl::ThreadPool;
using Halvrin::Testing::LoopbackAddress;

inline Sockets::SOCKET NewSocket(int type)
{
    return Sockets::WSASocketW(Sockets::AF_INET, type, 0, nullptr, 0, Sockets::WSA_FLAG_OVERLAPPED);
}

inline Sockets::sockaddr* AsSockAddr(Sockets::sockaddr_in* address)
{
    return reinterpret_cast<Sockets::sockaddr*>(address);
}

// A socket bound to 127.0.0.1 and a port the system chose, with that address.
struct BoundSocket {
    Sockets::SOCKET socket = Sockets::INVALID_SOCKET;
    Sockets::sockaddr_in address {};

    explicit BoundSocket(int type)
    {
        socket = NewSocket(type);
        EXPECT_NE(socket, Sockets::INVALID_SOCKET);
        address = LoopbackAddress(0);
        EXPECT_EQ(Sockets::bind(socket, AsSockAddr(&address), sizeof(address)), 0);
        int length = sizeof(address);
        EXPECT_EQ(Sockets::getsockname(socket, AsSockAddr(&address), &length), 0);
    }
    ~BoundSocket()
    {
        if (socket != Sockets::INVALID_SOCKET)
            Sockets::closesocket(socket);
    }
    BoundSocket(const BoundSocket&) = delete;
    BoundSocket& operator=(const BoundSocket&) = delete;
};

// Two connected TCP sockets, made through a listener on 127.0.0.1 port 0.
struct ConnectedPair {
    Sockets::SOCKET client = Sockets::INVALID_SOCKET;
    Sockets::SOCKET server = Sockets::INVALID_SOCKET;

    ConnectedPair()
    {
        BoundSocket listener(Sockets::SOCK_STREAM);
        EXPECT_EQ(Sockets::listen(listener.socket, 1), 0);
        client = NewSocket(Sockets::SOCK_STREAM);
        EXPECT_EQ(Sockets::connect(client, AsSockAddr(&listener.address), sizeof(listener.address)), 0);
        server = Sockets::accept(listener.socket, nullptr, nullptr);
        EXPECT_NE(server, Sockets::INVALID_SOCKET);
    }
    ~ConnectedPair()
    {
        Sockets::closesocket(client);
        Sockets::closesocket(server);
    }
    ConnectedPair(const ConnectedPair&) = delete;
    ConnectedPair& operator=(const ConnectedPair&) = delete;
};

// What a ProbeResult saw. Outlives the record, which the pool destroys.
struct ProbeReport {
    ThreadPool::_Handle* pool = nullptr;
    bool throwFromComplete = false;
    std::atomic<unsigned int> bytes { ~0u };
    std::atomic<bool> completedOnPoolThread { false };
    std::atomic<int> completions { 0 };
    Halvrin::Testing::Signal completed;
    Halvrin::Testing::Signal destroyed;
};

class ProbeResult final : public Impl::AsyncResult {
public:
    ProbeResult(Sockets::SOCKET socket, ProbeReport& report)
        : AsyncResult(socket)
        , report_(report)
    { }
    ~ProbeResult() override { report_.destroyed.Notify(); }

    void Complete(unsigned int bytes) override
    {
        report_.bytes = bytes;
        report_.completedOnPoolThread = report_.pool != nullptr && ThreadPool::IsPoolThread(report_.pool);
        ++report_.completions;
        report_.completed.Notify();
        if (report_.throwFromComplete)
            throw std::runtime_error("Complete failed");
    }

private:
    ProbeReport& report_;
};

// A pool of two workers for one test. The reports outlive the pool: a record's last
// notification may still be under way on a pool thread when the test has seen it, and
// only destroying the pool waits for its threads.
class PoolTest : public testing::Test {
protected:
    ProbeReport& NewReport()
    {
        ProbeReport& report = moreReports_.emplace_back();
        report.pool = pool_;
        return report;
    }

    void SetUp() override
    {
        pool_ = ThreadPool::CreateHandle(2);
        ASSERT_NE(pool_, nullptr);
        report_.pool = pool_;
    }
    void TearDown() override { ThreadPool::DestroyHandle(pool_); }

    ProbeReport report_;
    std::list<ProbeReport> moreReports_;
    ThreadPool::_Handle* pool_ = nullptr;
};

} // namespace Halvrin::Network::AsyncTests
