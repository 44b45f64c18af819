// What the TCP link tests share: a real pool with its completion task, an owner
// record whose hooks keep a registry of live links as a connector would, loopback
// socket pairs opened as links through AsyncResultConnect, and a filter chain that
// passes every event on and writes down what it saw.
#pragma once

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Async/AsyncIOTaskHolder.h"
#include "Async/DispatchCompletion.h"
#include "Async/OperationTracker.h"
#include "Filter/IFilterChain.h"
#include "System/Imports.h"
#include "System/TestSwitches.h"
#include "TCP/AsyncResultConnect.h"
#include "TCP/Link.h"
#include "TCP/LinkOwner.h"
#include "TCP/LinkRef.h"
#include "TestSupport.h"

namespace Halvrin::Network::LinkTests {

using namespace Impl;
using TCP::ILink;
using TCP::Link;
using TCP::LinkOwner;
using TCP::LinkRef;
namespace Testing = ::Halvrin::System::Testing;
using ::Halvrin::Testing::Eventually;
using ::Halvrin::Testing::Limit;

inline Sockets::SOCKET NewStreamSocket()
{
    return Sockets::WSASocketW(Sockets::AF_INET, Sockets::SOCK_STREAM, 0, nullptr, 0, Sockets::WSA_FLAG_OVERLAPPED);
}

// Two connected TCP sockets on 127.0.0.1, through a listener on a port the system
// chose. The sockets belong to whoever opens them as links.
struct SocketPair {
    Sockets::SOCKET client = Sockets::INVALID_SOCKET;
    Sockets::SOCKET server = Sockets::INVALID_SOCKET;
};

inline SocketPair MakeSocketPair()
{
    SocketPair pair;
    Sockets::SOCKET listener = NewStreamSocket();
    Sockets::sockaddr_in address {};
    address.sin_family = Sockets::AF_INET;
    address.sin_addr.s_addr = Sockets::htonl(Sockets::INADDR_LOOPBACK);
    int length = sizeof(address);
    EXPECT_EQ(Sockets::bind(listener, reinterpret_cast<Sockets::sockaddr*>(&address), sizeof(address)), 0);
    EXPECT_EQ(Sockets::getsockname(listener, reinterpret_cast<Sockets::sockaddr*>(&address), &length), 0);
    EXPECT_EQ(Sockets::listen(listener, 4), 0);
    pair.client = NewStreamSocket();
    EXPECT_EQ(Sockets::connect(pair.client, reinterpret_cast<Sockets::sockaddr*>(&address), sizeof(address)), 0);
    pair.server = Sockets::accept(listener, nullptr, nullptr);
    EXPECT_NE(pair.server, Sockets::INVALID_SOCKET);
    Sockets::closesocket(listener);
    return pair;
}

// The order in which events reached the owner and the chain, for all links of a test.
class EventLog {
public:
    void Add(const std::string& event)
    {
        std::lock_guard<std::mutex> guard(mutex_);
        events_.push_back(event);
    }
    std::vector<std::string> Events()
    {
        std::lock_guard<std::mutex> guard(mutex_);
        return events_;
    }
    int Count(const std::string& event)
    {
        std::lock_guard<std::mutex> guard(mutex_);
        return static_cast<int>(std::count(events_.begin(), events_.end(), event));
    }

private:
    std::mutex mutex_;
    std::vector<std::string> events_;
};

// A chain without filters that passes every event on, as a chain whose filters all
// pass it would, and notes what it saw. It can stop the opened event.
class PassingChain final : public IFilterChain {
public:
    explicit PassingChain(EventLog& log)
        : log_(log)
    { }

    bool Add(const char*, IFilter*) override { return false; }
    bool Remove(const char*) override { return false; }
    IFilter* Find(const char*) override { return nullptr; }

    void DoOnLinkOpened(ILink* link) override
    {
        log_.Add("chain-opened");
        void* context = nullptr;
        contextSeenWhileOpening = link->FindAttribute(Link::OpenExContextName, &context);
        contextWhileOpening = context;
        if (passOpened)
            link->DeliverLinkOpened();
    }
    void DoOnLinkClosed(ILink* link) override
    {
        log_.Add("chain-closed");
        link->DeliverLinkClosed();
    }
    void DoOnSend(ILink* link, SmartHeap::_Block* block, unsigned int size) override
    {
        sends.fetch_add(1);
        link->DeliverSend(block, size);
    }
    void DoOnReceived(ILink* link, SmartHeap::_Block* block, unsigned int size) override
    {
        receives.fetch_add(1);
        if (!holdReceived) {
            link->DeliverReceived(block, size);
            return;
        }
        // Keeps each block past its event and passes on the one kept before, as a
        // filter that waits for the rest of a message does. Hooks of one link never run
        // at once.
        SmartHeap::_Block* previous = held_;
        const unsigned int previousSize = heldSize_;
        held_ = block;
        heldSize_ = size;
        if (previous != nullptr)
            link->DeliverReceived(previous, previousSize);
    }
    void DoOnLinkClosing(ILink*) override { log_.Add("chain-closing"); }

    // Back to passing everything, with the counts at 0 and nothing held.
    void Reset()
    {
        passOpened = true;
        holdReceived = false;
        SmartHeap::Free(held_);
        held_ = nullptr;
        heldSize_ = 0;
        contextSeenWhileOpening = false;
        contextWhileOpening = nullptr;
        sends = 0;
        receives = 0;
    }

    bool passOpened = true;
    bool holdReceived = false; // set before the link receives
    std::atomic<bool> contextSeenWhileOpening { false };
    std::atomic<void*> contextWhileOpening { nullptr };
    std::atomic<int> sends { 0 };
    std::atomic<int> receives { 0 };

private:
    EventLog& log_;
    SmartHeap::_Block* held_ = nullptr;
    unsigned int heldSize_ = 0;
};

class LinkTest : public testing::Test {
protected:
    void SetUp() override
    {
        Testing::ResetAll();
        pool_ = ThreadPool::CreateHandle(4);
        ASSERT_NE(pool_, nullptr);
        ioTask_ = std::make_unique<AsyncIOTaskHolder>(DispatchCompletion, pool_);
        owner_.pool = pool_;
        owner_.ioTask = ioTask_.get();
        owner_.onOpened = &HookOpened;
        owner_.onOpenedData = this;
        owner_.onOpenedEx = &HookOpenedEx;
        owner_.onOpenedExData = this;
        owner_.onClosed = &HookClosed;
        owner_.onClosedData = this;
        owner_.onReceived = &HookReceived;
        owner_.onReceivedData = this;
        blocksAtStart_ = Testing::LiveBlocks();
    }

    void TearDown() override
    {
        // Close what is still registered, as an owner's destruction does, and wait
        // until every link has taken its key out of the tracker.
        for (LinkRef& link : RegisteredLinks())
            link->Close();
        EXPECT_TRUE(tracker_.Wait(static_cast<unsigned int>(Limit().count()))) << "a link kept its key in the tracker";
        // Destroying the pool runs what is still queued and joins its threads; the
        // references the test kept go last, on this thread.
        ThreadPool::DestroyHandle(pool_);
        kept_.clear();
        ioTask_.reset();
        EXPECT_EQ(Testing::LiveBlocks(), blocksAtStart_) << "a data block was not given back";
        Testing::ResetAll();
    }

    // Opens a socket as a link, as a connector or acceptor task does: the key goes
    // into the tracker, the record to the pool. Returns the link once the owner's
    // opened hook has registered it. The test keeps a reference of its own, so that
    // it may look at the link after its close, and gives it back after the pool is
    // gone.
    ILink* Open(Sockets::SOCKET socket, bool ex = false, void* context = nullptr)
    {
        const int before = openedCount_.load();
        tracker_.Add(socket);
        AsyncResult* record = ex ? new TCP::AsyncResultConnectEx(socket, &owner_, &tracker_, context)
                                 : new TCP::AsyncResultConnect(socket, &owner_, &tracker_);
        EXPECT_TRUE(ioTask_->Queue(record));
        EXPECT_TRUE(Eventually([&] { return openedCount_.load() > before; })) << "the link never opened";
        std::lock_guard<std::mutex> guard(mutex_);
        return opened_.empty() ? nullptr : opened_.back();
    }

    // Hands the client of `sockets` to the pool as Open does, for an opening that must
    // fail: waits until its work has left the tracker, then whether the server end
    // reads the end of the stream (the client socket was closed). Closes the server end.
    bool OpeningEndsWithTheSocketClosed(const SocketPair& sockets)
    {
        tracker_.Add(sockets.client);
        EXPECT_TRUE(ioTask_->Queue(new TCP::AsyncResultConnect(sockets.client, &owner_, &tracker_)));
        EXPECT_TRUE(tracker_.Wait(static_cast<unsigned int>(Limit().count()))) << "the opening kept its key";
        char byte = 0;
        const bool closed = Sockets::recv(sockets.server, &byte, 1, 0) == 0;
        Sockets::closesocket(sockets.server);
        return closed;
    }

    struct LinkPair {
        ILink* client;
        ILink* server;
    };
    LinkPair OpenPair()
    {
        const SocketPair sockets = MakeSocketPair();
        ILink* client = Open(sockets.client);
        ILink* server = Open(sockets.server);
        return { client, server };
    }

    bool WaitClosed(ILink* link)
    {
        return Eventually([&] { return Closed(link) > 0; });
    }
    int Closed(ILink* link)
    {
        std::lock_guard<std::mutex> guard(mutex_);
        return closed_[link];
    }
    int Received(ILink* link)
    {
        std::lock_guard<std::mutex> guard(mutex_);
        return received_[link];
    }
    bool Registered(ILink* link)
    {
        std::lock_guard<std::mutex> guard(mutex_);
        return registry_.count(link) != 0;
    }

    // Everything in the link's read stream, consumed.
    static std::string TakeStream(ILink* link)
    {
        Stream::_Handle* stream = link->LockReadStream()->stream;
        std::string data(Stream::GetSize(stream), '\0');
        if (!data.empty())
            Stream::Read(stream, data.data(), static_cast<unsigned int>(data.size()));
        link->UnlockReadStream();
        return data;
    }

    std::vector<LinkRef> RegisteredLinks()
    {
        std::lock_guard<std::mutex> guard(mutex_);
        std::vector<LinkRef> links;
        for (auto& entry : registry_)
            links.push_back(entry.second);
        return links;
    }

    // What the hooks do besides keeping the registry; set before opening. They run
    // on pool threads with the link's linkLock held.
    std::function<void(ILink*)> whenOpened;
    std::function<void(ILink*, void*)> whenOpenedEx;
    std::function<void(ILink*)> whenReceived;
    std::function<void(ILink*)> whenClosed;

    EventLog log_;
    // The chain outlives every link, as an application's must outlive its owners; a
    // test puts it into the owner before it opens links.
    PassingChain chain_ { log_ };
    LinkOwner owner_;
    OperationTracker tracker_;
    ThreadPool::_Handle* pool_ = nullptr;
    std::unique_ptr<AsyncIOTaskHolder> ioTask_;

private:
    static LinkTest& Of(void* data) { return *static_cast<LinkTest*>(data); }

    void Register(ILink* link)
    {
        std::lock_guard<std::mutex> guard(mutex_);
        registry_.emplace(link, LinkRef(link));
        // The test's own reference, taken here: a link closed inside its opened hook
        // may be gone before Open returns otherwise.
        kept_.emplace_back(link);
        // A new link may take the address of one destroyed before it.
        closed_[link] = 0;
        received_[link] = 0;
        opened_.push_back(link);
        openedCount_.fetch_add(1);
    }

    static void HookOpened(LinkRef* link, void* data)
    {
        LinkTest& test = Of(data);
        test.log_.Add("opened");
        // The test's own step first: Open returns once the link is registered, and
        // the test may then change the steps.
        if (test.whenOpened)
            test.whenOpened(link->Get());
        test.Register(link->Get());
    }
    static void HookOpenedEx(LinkRef* link, void* data, void* context)
    {
        LinkTest& test = Of(data);
        test.log_.Add("opened-ex");
        if (test.whenOpenedEx)
            test.whenOpenedEx(link->Get(), context);
        test.Register(link->Get());
    }
    static void HookReceived(LinkRef* link, void* data)
    {
        LinkTest& test = Of(data);
        if (test.whenReceived)
            test.whenReceived(link->Get());
        std::lock_guard<std::mutex> guard(test.mutex_);
        ++test.received_[link->Get()];
    }
    static void HookClosed(LinkRef* link, void* data)
    {
        LinkTest& test = Of(data);
        test.log_.Add("closed");
        if (test.whenClosed)
            test.whenClosed(link->Get());
        LinkRef registered;
        {
            std::lock_guard<std::mutex> guard(test.mutex_);
            ++test.closed_[link->Get()];
            const auto found = test.registry_.find(link->Get());
            if (found != test.registry_.end()) {
                registered = std::move(found->second);
                test.registry_.erase(found);
            }
        }
        // The registry's reference goes here, outside the test's lock; the hook's
        // own reference keeps the link alive until the notification has ended.
    }

    std::mutex mutex_;
    std::map<ILink*, LinkRef> registry_;
    std::vector<ILink*> opened_;
    std::atomic<int> openedCount_ { 0 };
    std::map<ILink*, int> closed_;
    std::map<ILink*, int> received_;
    std::vector<LinkRef> kept_;
    long blocksAtStart_ = 0;
};

} // namespace Halvrin::Network::LinkTests
