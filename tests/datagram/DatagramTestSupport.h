// What the datagram link tests share: a pool per test, a collector of received
// datagrams, a plain UDP peer socket on loopback, and python's socket module as an
// independent peer in a child process.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "DatagramLink/Link.h"
#include "LoopbackAddress.h"
#include "Network/DatagramLink.h"
#include "Network/Endpoint.h"
#include "Platform/Sockets.h"
#include "System/Diagnostics.h"
#include "System/SmartHeap.h"
#include "System/TestSwitches.h"
#include "System/ThreadPool.h"
#include "TestSupport.h"

namespace Halvrin::Testing::Datagram {

namespace Sockets = ::Halvrin::Platform::Sockets;
namespace ThreadPool = ::Halvrin::System::Threading::ThreadPool;
namespace SmartHeap = ::Halvrin::System::SmartHeap;
namespace Diagnostics = ::Halvrin::System::Diagnostics;
namespace Switches = ::Halvrin::System::Testing;
namespace DL = ::Halvrin::Network::DatagramLink;
namespace EP = ::Halvrin::Network::Endpoint;
namespace ErrorCode = ::Halvrin::Network::ErrorCode;

// One datagram as the received callback saw it.
struct Received {
    std::string data;
    unsigned int size = 0;
    unsigned int blockSize = 0;
    std::string senderAddress;
    unsigned short senderPort = 0;
};

// Collects what a link's callback receives; `then` runs inside the callback, after the
// datagram is recorded and before the waiters hear of it.
class Collector {
public:
    static void OnReceived(
        DL::_Handle* link, EP::_Handle* const sender, SmartHeap::_Block* block, unsigned int size, void* data)
    {
        auto* self = static_cast<Collector*>(data);
        Received item;
        item.data.assign(reinterpret_cast<const char*>(block), size);
        item.size = size;
        item.blockSize = SmartHeap::GetSize(block);
        char address[16] = {};
        EP::GetIPAddress(sender, address, sizeof(address));
        item.senderAddress = address;
        EP::GetPort(sender, &item.senderPort);
        {
            std::lock_guard<std::mutex> guard(self->mutex_);
            self->items_.push_back(item);
        }
        if (self->then)
            self->then(link, item);
        self->signal.Notify();
    }

    bool Register(DL::_Handle* link)
    {
        DL::ReceivedCallback callback = &Collector::OnReceived;
        return DL::SetOnReceived(link, callback, this);
    }

    std::vector<Received> Items()
    {
        std::lock_guard<std::mutex> guard(mutex_);
        return items_;
    }

    Signal signal;
    std::function<void(DL::_Handle*, const Received&)> then;

private:
    std::mutex mutex_;
    std::vector<Received> items_;
};

// A port that was free a moment ago: bound on port 0, read back, closed.
inline unsigned short FreeUdpPort()
{
    Sockets::SOCKET probe
        = Sockets::WSASocketW(Sockets::AF_INET, Sockets::SOCK_DGRAM, Sockets::IPPROTO_UDP, nullptr, 0, 0);
    const Sockets::sockaddr_in any = LoopbackAddress(0);
    Sockets::bind(probe, reinterpret_cast<const Sockets::sockaddr*>(&any), sizeof(any));
    const unsigned short port = LocalPort(probe);
    Sockets::closesocket(probe);
    return port;
}

// A plain blocking UDP socket on 127.0.0.1 and a port of its own, to talk to a link.
class PlainPeer {
public:
    PlainPeer()
    {
        socket_ = Sockets::WSASocketW(Sockets::AF_INET, Sockets::SOCK_DGRAM, Sockets::IPPROTO_UDP, nullptr, 0, 0);
        const Sockets::sockaddr_in any = LoopbackAddress(0);
        EXPECT_EQ(Sockets::bind(socket_, reinterpret_cast<const Sockets::sockaddr*>(&any), sizeof(any)), 0);
        port_ = LocalPort(socket_);
    }
    ~PlainPeer() { Sockets::closesocket(socket_); }
    PlainPeer(const PlainPeer&) = delete;
    PlainPeer& operator=(const PlainPeer&) = delete;

    unsigned short Port() const { return port_; }

    bool SendTo(unsigned short port, const std::string& data)
    {
        const Sockets::sockaddr_in to = LoopbackAddress(port);
        return Sockets::sendto(socket_, data.data(), static_cast<int>(data.size()), 0,
                   reinterpret_cast<const Sockets::sockaddr*>(&to), sizeof(to))
            == static_cast<int>(data.size());
    }

    // The next datagram and its sender's port; false when none came within the limit.
    bool Receive(std::string& data, unsigned short& senderPort, std::chrono::milliseconds limit = Limit())
    {
        Sockets::WSAPOLLFD entry { socket_, Sockets::POLLIN, 0 };
        if (Sockets::WSAPoll(&entry, 1, static_cast<int>(limit.count())) != 1)
            return false;
        char buffer[65536];
        Sockets::sockaddr_in from {};
        int fromLength = sizeof(from);
        const int n = Sockets::recvfrom(
            socket_, buffer, sizeof(buffer), 0, reinterpret_cast<Sockets::sockaddr*>(&from), &fromLength);
        if (n < 0)
            return false;
        data.assign(buffer, static_cast<std::size_t>(n));
        senderPort = Sockets::ntohs(from.sin_port);
        return true;
    }

private:
    Sockets::SOCKET socket_;
    unsigned short port_ = 0;
};

// python3 running udp_peer.py beside this file. The child always ends on its own (it
// gives up when nothing arrives for a while); the destructor waits for it.
class PythonPeer {
public:
    explicit PythonPeer(const std::string& arguments)
    {
        const std::filesystem::path script = std::filesystem::path(__FILE__).parent_path() / "udp_peer.py";
        const std::string command = "timeout 60 python3 '" + script.string() + "' " + arguments;
        child_ = ::popen(command.c_str(), "r");
        if (child_ != nullptr)
            port_ = static_cast<unsigned short>(std::stoi(ReadLine().empty() ? "0" : lastLine_));
    }
    ~PythonPeer() { Finish(); }
    PythonPeer(const PythonPeer&) = delete;
    PythonPeer& operator=(const PythonPeer&) = delete;

    unsigned short Port() const { return port_; }

    // The next line the peer printed, without its line end; empty at the end.
    std::string ReadLine()
    {
        char line[1024];
        lastLine_.clear();
        if (child_ != nullptr && std::fgets(line, sizeof(line), child_) != nullptr) {
            lastLine_ = line;
            while (!lastLine_.empty() && (lastLine_.back() == '\n' || lastLine_.back() == '\r'))
                lastLine_.pop_back();
        }
        return lastLine_;
    }

    // Waits for the peer to end; its exit status (0 when it did all it was asked).
    int Finish()
    {
        if (child_ == nullptr)
            return status_;
        status_ = ::pclose(child_);
        child_ = nullptr;
        return status_;
    }

private:
    std::FILE* child_ = nullptr;
    unsigned short port_ = 0;
    std::string lastLine_;
    int status_ = -1;
};

// A pool of several threads per test and a check that no block is left over.
class DatagramTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        pool = ThreadPool::CreateHandle(4);
        ASSERT_NE(pool, nullptr);
        blocksAtStart = Switches::LiveBlocks();
    }

    void TearDown() override
    {
        Switches::ResetAll();
        ThreadPool::DestroyHandle(pool);
    }

    DL::_Handle* NewLink()
    {
        DL::_Handle* link = DL::CreateHandle(pool);
        EXPECT_NE(link, nullptr);
        return link;
    }

    static ::Halvrin::Network::Impl::DatagramLink::DatagramCore& CoreOf(DL::_Handle* link)
    {
        return static_cast<::Halvrin::Network::Impl::DatagramLink::Link*>(::Halvrin::Network::Impl::AsInterface(link))
            ->GetCore();
    }

    static unsigned short PortOfLink(DL::_Handle* link) { return LocalPort(CoreOf(link).GetSocket()); }

    long BlocksInUse() const { return Switches::LiveBlocks() - blocksAtStart; }

    // The port of a link started on port 0, which its unbound socket gets from its
    // first send: one datagram to a plain peer, whose sender port it is.
    unsigned short PortFromFirstSend(DL::_Handle* link);

    ThreadPool::_Handle* pool = nullptr;
    long blocksAtStart = 0;
};

// A loopback endpoint handle that destroys itself.
class LoopbackEndpoint {
public:
    explicit LoopbackEndpoint(unsigned short port)
        : handle_(EP::CreateHandle("127.0.0.1", port, ::Halvrin::Network::IP::Version::IPv4))
    { }
    ~LoopbackEndpoint() { EP::DestroyHandle(handle_); }
    LoopbackEndpoint(const LoopbackEndpoint&) = delete;
    LoopbackEndpoint& operator=(const LoopbackEndpoint&) = delete;
    EP::_Handle* Get() const { return handle_; }

private:
    EP::_Handle* handle_;
};

inline unsigned short DatagramTest::PortFromFirstSend(DL::_Handle* link)
{
    PlainPeer sink;
    const LoopbackEndpoint to(sink.Port());
    EXPECT_TRUE(DL::Send(link, to.Get(), "hi", 2));
    std::string got;
    unsigned short from = 0;
    EXPECT_TRUE(sink.Receive(got, from));
    // The send's record may still be finishing on a pool thread.
    EXPECT_TRUE(Eventually([&] { return BlocksInUse() == 0; }));
    return from;
}

} // namespace Halvrin::Testing::Datagram
