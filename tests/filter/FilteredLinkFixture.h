// A real TCP link on a loopback connection whose owner passes every event through a
// filter chain, with a plain blocking socket as the peer at the other end. The test
// decides what the owner's received hook does; the fixture keeps the link alive from
// the opened hook to the closed hook, as a connector's registry would, and waits for
// the link to be destroyed before it takes the pool down.
#pragma once

#include <cstring>
#include <functional>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "Async/AsyncIOTaskHolder.h"
#include "Async/DispatchCompletion.h"
#include "Async/OperationTracker.h"
#include "Filter/IFilterChain.h"
#include "Network/Filter.h"
#include "Network/FilterChain.h"
#include "Network/Link.h"
#include "System/Imports.h"
#include "System/TestSwitches.h"
#include "TCP/AsyncResultConnect.h"
#include "TCP/LinkHandle.h"
#include "TCP/LinkOwner.h"
#include "TCP/LinkRef.h"
#include "TestSupport.h"

namespace Halvrin::Network::Testing {

namespace Sockets = Impl::Sockets;
using Halvrin::Testing::Limit;
using Halvrin::Testing::Signal;

class FilteredLinkFixture : public testing::Test {
protected:
    using ReceivedHandler = std::function<void(Link::_Handle*)>;

    void SetUp() override
    {
        pool_ = Impl::ThreadPool::CreateHandle(4);
        ASSERT_NE(pool_, nullptr);
        holder_.emplace(&Impl::DispatchCompletion, pool_);
        ASSERT_NE(chain_, nullptr);
        owner_.pool = pool_;
        owner_.filterChain = Impl::AsInterface(chain_);
        owner_.ioTask = &*holder_;
        owner_.onOpened = &Opened;
        owner_.onOpenedData = this;
        owner_.onClosed = &Closed;
        owner_.onClosedData = this;
        owner_.onReceived = &Received;
        owner_.onReceivedData = this;
    }

    void TearDown() override
    {
        if (link_ != nullptr) {
            // Closed already when the peer went away first; the test's own reference
            // keeps the link valid for this call either way.
            Link::Close(link_);
            EXPECT_TRUE(closed_.WaitFor(1)) << "the closed event never reached the owner";
            testRef_.Reset();
        }
        peer_.reset();
        EXPECT_TRUE(tracker_.Wait(static_cast<unsigned int>(Limit().count())))
            << "the closed event never reached the end of the chain";
        if (link_ != nullptr) {
            EXPECT_TRUE(destroyed_.WaitFor(1)) << "the link was never destroyed";
        }
        holder_.reset();
        Impl::ThreadPool::DestroyHandle(pool_);
        FilterChain::DestroyHandle(chain_);
        for (Filter::_Handle* filter : filters_)
            Filter::DestroyHandle(filter);
    }

    // A filter that the fixture destroys after the chain.
    Filter::_Handle* NewFilter(const char* name)
    {
        Filter::_Handle* filter = Filter::CreateHandle();
        filters_.push_back(filter);
        EXPECT_TRUE(FilterChain::Add(chain_, name, filter));
        return filter;
    }

    // Connects a socket to a loopback listener, makes the link on it and waits for
    // the opened event to reach the owner (unless told not to). The accepted end
    // becomes the peer.
    void OpenLink(bool waitForOpened = true)
    {
        const Sockets::SOCKET listener = NewSocket();
        Sockets::sockaddr_in address {};
        address.sin_family = Sockets::AF_INET;
        address.sin_addr.s_addr = Sockets::htonl(Sockets::INADDR_LOOPBACK);
        ASSERT_EQ(Sockets::bind(listener, reinterpret_cast<Sockets::sockaddr*>(&address), sizeof(address)), 0);
        ASSERT_EQ(Sockets::listen(listener, 1), 0);
        int length = sizeof(address);
        ASSERT_EQ(Sockets::getsockname(listener, reinterpret_cast<Sockets::sockaddr*>(&address), &length), 0);

        const Sockets::SOCKET client = NewSocket();
        ASSERT_EQ(Sockets::connect(client, reinterpret_cast<Sockets::sockaddr*>(&address), sizeof(address)), 0);
        peer_.emplace(Sockets::accept(listener, nullptr, nullptr));
        Sockets::closesocket(listener);
        ASSERT_NE(peer_->socket, Sockets::INVALID_SOCKET);

        tracker_.Add(client);
        ASSERT_TRUE(holder_->Queue(new Impl::TCP::AsyncResultConnect(client, &owner_, &tracker_)));
        if (!waitForOpened)
            return;
        ASSERT_TRUE(opened_.WaitFor(1)) << "the opened event never reached the owner";
        ASSERT_NE(link_, nullptr);
    }

    // Whether every link made so far has left the tracker (closed, or destroyed).
    bool AllLinksGone() { return tracker_.Wait(static_cast<unsigned int>(Limit().count())); }

    // Writes all of `bytes` to the link from the peer.
    static bool PeerSendAll(Sockets::SOCKET peer, const unsigned char* bytes, std::size_t size)
    {
        while (size > 0) {
            const int sent = Sockets::send(peer, reinterpret_cast<const char*>(bytes), static_cast<int>(size), 0);
            if (sent <= 0)
                return false;
            bytes += sent;
            size -= static_cast<std::size_t>(sent);
        }
        return true;
    }

    // Reads exactly `size` bytes from the link at the peer; fewer when it closed.
    static std::vector<unsigned char> PeerReceive(Sockets::SOCKET peer, std::size_t size)
    {
        std::vector<unsigned char> bytes(size);
        std::size_t taken = 0;
        while (taken < size) {
            const int got
                = Sockets::recv(peer, reinterpret_cast<char*>(bytes.data() + taken), static_cast<int>(size - taken), 0);
            if (got <= 0)
                break;
            taken += static_cast<std::size_t>(got);
        }
        bytes.resize(taken);
        return bytes;
    }

    // Everything the link's read stream holds, consumed.
    static std::vector<unsigned char> TakeReadStream(Link::_Handle* link)
    {
        std::vector<unsigned char> bytes;
        System::Stream::_Handle* stream = Link::LockReadStream(link);
        unsigned char buffer[4096];
        while (const unsigned int taken = System::Stream::Read(stream, buffer, sizeof(buffer)))
            bytes.insert(bytes.end(), buffer, buffer + taken);
        Link::UnlockReadStream(link);
        return bytes;
    }

    Sockets::SOCKET Peer() const { return peer_->socket; }

    FilterChain::_Handle* chain_ = FilterChain::CreateHandle();
    ReceivedHandler onReceived_; // set before OpenLink; runs with the link's lock held
    Link::_Handle* link_ = nullptr;
    Signal opened_;
    Signal closed_;
    Signal destroyed_;

private:
    static Sockets::SOCKET NewSocket()
    {
        return Sockets::WSASocketW(Sockets::AF_INET, Sockets::SOCK_STREAM, 0, nullptr, 0, Sockets::WSA_FLAG_OVERLAPPED);
    }

    static void Opened(Impl::TCP::LinkRef* link, void* self)
    {
        auto* fixture = static_cast<FilteredLinkFixture*>(self);
        fixture->held_ = *link;
        fixture->testRef_ = *link;
        fixture->link_ = Impl::TCP::ToHandle(link->Get());
        const Link::ReleaseFunction onDestroyed = &Destroyed;
        Link::SetData(fixture->link_, nullptr, onDestroyed, fixture);
        fixture->opened_.Notify();
    }

    static void Closed(Impl::TCP::LinkRef*, void* self)
    {
        auto* fixture = static_cast<FilteredLinkFixture*>(self);
        fixture->held_.Reset();
        fixture->closed_.Notify();
    }

    static void Received(Impl::TCP::LinkRef* link, void* self)
    {
        auto* fixture = static_cast<FilteredLinkFixture*>(self);
        if (fixture->onReceived_)
            fixture->onReceived_(Impl::TCP::ToHandle(link->Get()));
    }

    static void Destroyed(Link::_Handle*, void* self) { static_cast<FilteredLinkFixture*>(self)->destroyed_.Notify(); }

    struct PeerSocket {
        explicit PeerSocket(Sockets::SOCKET s)
            : socket(s)
        { }
        ~PeerSocket()
        {
            if (socket != Sockets::INVALID_SOCKET)
                Sockets::closesocket(socket);
        }
        Sockets::SOCKET socket;
    };

    Impl::ThreadPool::_Handle* pool_ = nullptr;
    std::optional<Impl::AsyncIOTaskHolder> holder_;
    Impl::OperationTracker tracker_;
    Impl::TCP::LinkOwner owner_;
    Impl::TCP::LinkRef held_; // the owner's reference, from opened to closed
    Impl::TCP::LinkRef testRef_; // the test's reference, until the fixture has closed the link
    std::optional<PeerSocket> peer_;
    std::vector<Filter::_Handle*> filters_;
};

} // namespace Halvrin::Network::Testing
