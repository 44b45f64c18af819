// What the connection tests share: a pool, loopback listeners of every kind (one that
// accepts, one whose backlog is full so that connects hang, a free port where nothing
// listens), callbacks that record what a connector or acceptor reports, and a byte
// pattern both ends of a transfer can check.
#pragma once

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "LoopbackAddress.h"
#include "Network/Acceptor.h"
#include "Network/Connector.h"
#include "Network/Interrupter.h"
#include "Network/Link.h"
#include "Platform/Sockets.h"
#include "System/Diagnostics.h"
#include "System/Stream.h"
#include "System/TestSwitches.h"
#include "System/ThreadPool.h"
#include "TestSupport.h"

namespace Halvrin::Testing {

namespace Sockets = ::Halvrin::Platform::Sockets;
namespace ThreadPool = ::Halvrin::System::Threading::ThreadPool;
namespace Net = ::Halvrin::Network;

inline unsigned int LastError()
{
    return System::Diagnostics::GetLastError();
}

inline Sockets::SOCKET NewTcpSocket()
{
    return Sockets::WSASocketW(Sockets::AF_INET, Sockets::SOCK_STREAM, 0, nullptr, 0, Sockets::WSA_FLAG_OVERLAPPED);
}

// A socket that closes itself.
class OwnedSocket {
public:
    OwnedSocket() = default;
    explicit OwnedSocket(Sockets::SOCKET s)
        : socket_(s)
    { }
    ~OwnedSocket() { Close(); }
    OwnedSocket(const OwnedSocket&) = delete;
    OwnedSocket& operator=(const OwnedSocket&) = delete;
    OwnedSocket(OwnedSocket&& other) noexcept
        : socket_(other.socket_)
    {
        other.socket_ = Sockets::INVALID_SOCKET;
    }

    Sockets::SOCKET Get() const { return socket_; }
    void Close()
    {
        if (socket_ != Sockets::INVALID_SOCKET)
            Sockets::closesocket(socket_);
        socket_ = Sockets::INVALID_SOCKET;
    }

private:
    Sockets::SOCKET socket_ = Sockets::INVALID_SOCKET;
};

// A listener on 127.0.0.1 and a port that the system chose.
inline OwnedSocket ListenOnLoopback(int backlog = 64)
{
    OwnedSocket listener(NewTcpSocket());
    const Sockets::sockaddr_in address = LoopbackAddress(0);
    EXPECT_EQ(Sockets::bind(listener.Get(), reinterpret_cast<const Sockets::sockaddr*>(&address), sizeof(address)), 0);
    EXPECT_EQ(Sockets::listen(listener.Get(), backlog), 0);
    return listener;
}

// A loopback port where nothing listens: bound, never listened on, so no other test
// can take it while this one runs, and a connect to it is refused.
class RefusingPort {
public:
    RefusingPort()
        : socket_(NewTcpSocket())
    {
        const Sockets::sockaddr_in address = LoopbackAddress(0);
        EXPECT_EQ(
            Sockets::bind(socket_.Get(), reinterpret_cast<const Sockets::sockaddr*>(&address), sizeof(address)), 0);
        port_ = LocalPort(socket_.Get());
    }
    unsigned short Port() const { return port_; }

private:
    OwnedSocket socket_;
    unsigned short port_ = 0;
};

// A listener that never accepts and whose backlog is full, so that a further connect
// to it neither completes nor fails: the system drops its handshake and retries for
// far longer than any test waits. The backlog is filled with non-blocking connects
// until one of them stays pending.
class HangingListener {
public:
    HangingListener()
        : listener_(ListenOnLoopback(0))
    {
        port_ = LocalPort(listener_.Get());
        const Sockets::sockaddr_in address = LoopbackAddress(port_);
        for (int attempt = 0; attempt < 8 && !full_; ++attempt) {
            OwnedSocket filler(NewTcpSocket());
            Sockets::u_long nonBlocking = 1;
            Sockets::ioctlsocket(filler.Get(), Sockets::FIONBIO, &nonBlocking);
            const int result
                = Sockets::connect(filler.Get(), reinterpret_cast<const Sockets::sockaddr*>(&address), sizeof(address));
            if (result != 0 && Sockets::WSAGetLastError() == Sockets::WSAEWOULDBLOCK) {
                // Connected fillers finish their handshake at once on loopback; one that
                // is still pending after a moment has met the full backlog.
                Sockets::WSAPOLLFD entry { filler.Get(), Sockets::POLLWRNORM, 0 };
                full_ = Sockets::WSAPoll(&entry, 1, 100) == 0;
            }
            fillers_.push_back(std::move(filler));
        }
        EXPECT_TRUE(full_) << "the listener's backlog could not be filled";
    }
    unsigned short Port() const { return port_; }

private:
    OwnedSocket listener_;
    std::vector<OwnedSocket> fillers_;
    unsigned short port_ = 0;
    bool full_ = false;
};

// The bytes of a test transfer: byte i of a pattern with seed s, computed the same way
// by the python peer.
inline std::vector<unsigned char> Pattern(std::size_t size, unsigned int seed)
{
    std::vector<unsigned char> bytes(size);
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<unsigned char>((i * 7 + i / 251 + seed) % 256);
    return bytes;
}

// Everything a connector or acceptor reported, in order, with the thread-safe waits a
// test needs. Received bytes are collected from each link's read stream.
struct LinkEvents {
    std::mutex lock;
    std::vector<Net::Link::_Handle*> opened;
    std::vector<Net::Link::_Handle*> closed;
    std::vector<void*> contexts;
    std::vector<void*> userData;
    std::vector<unsigned char> received;
    Signal openedSignal;
    Signal closedSignal;
    Signal receivedSignal;

    void Opened(Net::Link::_Handle* link, void* data, void* context = nullptr)
    {
        {
            std::lock_guard<std::mutex> guard(lock);
            opened.push_back(link);
            userData.push_back(data);
            contexts.push_back(context);
        }
        openedSignal.Notify();
    }
    void Closed(Net::Link::_Handle* link)
    {
        {
            std::lock_guard<std::mutex> guard(lock);
            closed.push_back(link);
        }
        closedSignal.Notify();
    }
    // Moves what the link's read stream holds into `received`.
    void Received(Net::Link::_Handle* link)
    {
        System::Stream::_Handle* stream = Net::Link::LockReadStream(link);
        unsigned char buffer[4096];
        unsigned int taken = 0;
        int total = 0;
        while ((taken = System::Stream::Read(stream, buffer, sizeof(buffer))) > 0) {
            std::lock_guard<std::mutex> guard(lock);
            received.insert(received.end(), buffer, buffer + taken);
            total += static_cast<int>(taken);
        }
        Net::Link::UnlockReadStream(link);
        receivedSignal.Notify(total);
    }
    std::vector<Net::Link::_Handle*> Opened()
    {
        std::lock_guard<std::mutex> guard(lock);
        return opened;
    }
    std::vector<Net::Link::_Handle*> Closed()
    {
        std::lock_guard<std::mutex> guard(lock);
        return closed;
    }
    std::vector<unsigned char> Received()
    {
        std::lock_guard<std::mutex> guard(lock);
        return received;
    }
};

// What a recording callback does besides recording, set per test.
struct LinkBehaviour {
    unsigned int recvSize = 0; // post a receive of this size on open and after each delivery
    bool closeOnOpen = false; // close the link inside the opened callback
};

struct Recorder {
    LinkEvents events;
    LinkBehaviour behaviour;

    // What every opened callback does: records, then posts and closes as told.
    void Opened(Net::Link::_Handle* link, void* data, void* context = nullptr)
    {
        events.Opened(link, data, context);
        if (behaviour.recvSize != 0)
            Net::Link::Recv(link, behaviour.recvSize);
        if (behaviour.closeOnOpen)
            Net::Link::Close(link);
    }
    // What every received callback does: records, then posts the next receive.
    void Received(Net::Link::_Handle* link)
    {
        events.Received(link);
        if (behaviour.recvSize != 0)
            Net::Link::Recv(link, behaviour.recvSize);
    }
};

inline void RecordConnected(Net::Connector::_Handle*, Net::Link::_Handle* link, void* data)
{
    static_cast<Recorder*>(data)->Opened(link, data);
}

inline void RecordConnectedEx(Net::Connector::_Handle*, Net::Link::_Handle* link, void* data, void* context)
{
    static_cast<Recorder*>(data)->Opened(link, data, context);
}

inline void RecordConnectorReceived(Net::Connector::_Handle*, Net::Link::_Handle* link, void* data)
{
    static_cast<Recorder*>(data)->Received(link);
}

inline void RecordDisconnected(Net::Connector::_Handle*, Net::Link::_Handle* link, void* data)
{
    static_cast<Recorder*>(data)->events.Closed(link);
}

inline void RecordAccepted(Net::Acceptor::_Handle*, Net::Link::_Handle* link, void* data)
{
    static_cast<Recorder*>(data)->Opened(link, data);
}

inline void RecordAcceptorReceived(Net::Acceptor::_Handle*, Net::Link::_Handle* link, void* data)
{
    static_cast<Recorder*>(data)->Received(link);
}

inline void RecordClosed(Net::Acceptor::_Handle*, Net::Link::_Handle* link, void* data)
{
    static_cast<Recorder*>(data)->events.Closed(link);
}

// Registers the recording callbacks of every kind on a connector.
inline void RecordEverything(Net::Connector::_Handle* connector, Recorder& recorder)
{
    Net::Connector::SetOnConnected(connector, RecordConnected, &recorder);
    Net::Connector::SetOnConnectedEx(connector, RecordConnectedEx, &recorder);
    Net::Connector::SetOnReceived(connector, RecordConnectorReceived, &recorder);
    Net::Connector::SetOnDisconnected(connector, RecordDisconnected, &recorder);
}

inline void RecordEverything(Net::Acceptor::_Handle* acceptor, Recorder& recorder)
{
    Net::Acceptor::SetOnAccepted(acceptor, RecordAccepted, &recorder);
    Net::Acceptor::SetOnReceived(acceptor, RecordAcceptorReceived, &recorder);
    Net::Acceptor::SetOnClosed(acceptor, RecordClosed, &recorder);
}

// Holds a pool's only worker in a work item until released, so that what is queued
// behind it waits.
class PoolGate {
public:
    explicit PoolGate(ThreadPool::_Handle* pool)
    {
        EXPECT_TRUE(ThreadPool::QueueWorkItem(pool, Hold, 0, 0, this));
        EXPECT_TRUE(entered_.WaitFor(1));
    }
    // Waits until the held worker has let go of the gate.
    ~PoolGate()
    {
        Open();
        left_.WaitFor(1);
    }
    void Open() { released_.Notify(); }

private:
    static void Hold(unsigned int, unsigned int, void* context)
    {
        auto* gate = static_cast<PoolGate*>(context);
        gate->entered_.Notify();
        gate->released_.WaitFor(1, Limit(std::chrono::milliseconds(60000)));
        gate->left_.Notify();
    }
    Signal entered_;
    Signal released_;
    Signal left_;
};

class PoolTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        System::Testing::ResetAll();
        pool = ThreadPool::CreateHandle(threads_);
        ASSERT_NE(pool, nullptr);
    }
    void TearDown() override
    {
        ThreadPool::DestroyHandle(pool);
        System::Testing::ResetAll();
    }
    // A test that needs a single worker sets this in its constructor.
    unsigned int threads_ = 4;
    ThreadPool::_Handle* pool = nullptr;
};

} // namespace Halvrin::Testing
