// Two filtered links that send to each other while each is held by another thread:
// a callback of link A sends on link B while a program thread holds B's read stream
// and sends on A. Each Send would wait for the lock the other thread holds; neither
// may wait, and both pieces of data must still arrive. A CloseWhenSent after such a
// send waits for it, and refuses what is sent after it. CrossLinkSendTests.cpp beside
// this file covers the same two behaviours under load: links relaying to each other
// from their callbacks and threads that hold one read stream while they send.
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "CountingFilter.h"
#include "Network/Acceptor.h"
#include "Network/Connector.h"
#include "Network/FilterChain.h"
#include "Network/Link.h"
#include "Network/LinkExtensions.h"
#include "PortZero.h"
#include "System/Stream.h"
#include "System/ThreadPool.h"
#include "TestSupport.h"

namespace Halvrin::Testing::Races {
namespace {

namespace Net = ::Halvrin::Network;
namespace ThreadPool = ::Halvrin::System::Threading::ThreadPool;
namespace Stream = ::Halvrin::System::Stream;

class CrossLinkSend : public testing::Test {
protected:
    void SetUp() override
    {
        pool_ = ThreadPool::CreateHandle(4);
        ASSERT_NE(pool_, nullptr);
        ASSERT_TRUE(Net::FilterChain::Add(chain_, "count", counting_.Handle()));
        connector_ = Net::Connector::CreateHandle(pool_, chain_);
        acceptor_ = Net::Acceptor::CreateHandle(pool_, chain_);
        Net::Connector::SetOnConnected(connector_, &Connected, this);
        Net::Connector::SetOnReceived(connector_, &ConnectorReceived, this);
        Net::Connector::SetOnDisconnected(connector_, &Ignore<Net::Connector::_Handle>, this);
        Net::Acceptor::SetOnAccepted(acceptor_, &Accepted, this);
        Net::Acceptor::SetOnReceived(acceptor_, &AcceptorReceived, this);
        Net::Acceptor::SetOnClosed(acceptor_, &AcceptorClosed, this);
        port_ = StartOnPortZero(acceptor_);
        ASSERT_NE(port_, 0);
    }

    void TearDown() override
    {
        // Whatever a failed step left waiting may go on now.
        calledBack_.Notify(100);
        programSent_.Notify(100);
        // The references this test took in the opened callbacks, so that the program
        // thread may use the links after those callbacks returned.
        std::vector<Net::Link::_Handle*> held;
        {
            std::lock_guard<std::mutex> guard(mutex_);
            held = connected_;
            held.insert(held.end(), accepted_.begin(), accepted_.end());
        }
        for (Net::Link::_Handle* link : held)
            Net::Link::Release(link);
        Net::Connector::DestroyHandle(connector_);
        Net::Acceptor::DestroyHandle(acceptor_);
        ThreadPool::DestroyHandle(pool_);
        Net::FilterChain::DestroyHandle(chain_);
    }

    static void Connected(Net::Connector::_Handle*, Net::Link::_Handle* link, void* self)
    {
        auto* test = static_cast<CrossLinkSend*>(self);
        {
            std::lock_guard<std::mutex> guard(test->mutex_);
            Net::Link::AddRef(link);
            test->connected_.push_back(link);
        }
        test->opened_.Notify();
    }
    static void Accepted(Net::Acceptor::_Handle*, Net::Link::_Handle* link, void* self)
    {
        auto* test = static_cast<CrossLinkSend*>(self);
        Net::Link::Recv(link, 64);
        {
            std::lock_guard<std::mutex> guard(test->mutex_);
            Net::Link::AddRef(link);
            test->accepted_.push_back(link);
        }
        test->opened_.Notify();
    }
    template <typename Owner> static void Ignore(Owner*, Net::Link::_Handle*, void*) { }
    static void AcceptorClosed(Net::Acceptor::_Handle*, Net::Link::_Handle* link, void* self)
    {
        auto* test = static_cast<CrossLinkSend*>(self);
        {
            std::lock_guard<std::mutex> guard(test->mutex_);
            test->closedPeers_.push_back(link);
        }
        test->peerClosed_.Notify();
    }

    // Link A's callback: sends on B, which the program thread holds, and stays inside
    // (holding A) until the program thread has sent on A.
    static void ConnectorReceived(Net::Connector::_Handle*, Net::Link::_Handle* link, void* self)
    {
        auto* test = static_cast<CrossLinkSend*>(self);
        if (link != test->a_ || test->crossed_.exchange(true))
            return;
        test->callbackSendReturned_ = Net::Link::Send(test->b_, "from A's callback", 17);
        if (test->closeWhenSentInCallback_) {
            test->closeWhenSentTaken_ = Net::Link::CloseWhenSent(test->b_);
            test->lateSendTaken_ = Net::Link::Send(test->b_, "too late", 8);
        }
        test->calledBack_.Notify();
        test->programSentInTime_ = test->programSent_.WaitFor(1, Limit(std::chrono::milliseconds(3000)));
    }

    // The acceptor ends collect what arrives.
    static void AcceptorReceived(Net::Acceptor::_Handle*, Net::Link::_Handle* link, void* self)
    {
        auto* test = static_cast<CrossLinkSend*>(self);
        char buffer[64];
        Stream::_Handle* stream = Net::Link::LockReadStream(link);
        const unsigned int taken = Stream::Read(stream, buffer, sizeof(buffer));
        Net::Link::UnlockReadStream(link);
        {
            std::lock_guard<std::mutex> guard(test->mutex_);
            test->arrived_[link].append(buffer, taken);
        }
        test->arrivals_.Notify();
        Net::Link::Recv(link, 64);
    }

    bool Arrived(const std::string& text)
    {
        std::lock_guard<std::mutex> guard(mutex_);
        for (const auto& [link, bytes] : arrived_) {
            if (bytes == text)
                return true;
        }
        return false;
    }

    ThreadPool::_Handle* pool_ = nullptr;
    CountingFilter counting_;
    Net::FilterChain::_Handle* chain_ = Net::FilterChain::CreateHandle();
    Net::Connector::_Handle* connector_ = nullptr;
    Net::Acceptor::_Handle* acceptor_ = nullptr;
    unsigned short port_ = 0;

    std::mutex mutex_;
    std::vector<Net::Link::_Handle*> connected_;
    std::vector<Net::Link::_Handle*> accepted_;
    std::map<Net::Link::_Handle*, std::string> arrived_; // by acceptor end
    Signal opened_;
    Signal arrivals_;
    Signal calledBack_;
    Signal programSent_;
    Net::Link::_Handle* a_ = nullptr;
    Net::Link::_Handle* b_ = nullptr;
    std::atomic<bool> crossed_ { false };
    std::atomic<bool> callbackSendReturned_ { false };
    std::atomic<bool> programSentInTime_ { false };
    bool closeWhenSentInCallback_ = false; // set before the links open
    std::atomic<bool> closeWhenSentTaken_ { false };
    std::atomic<bool> lateSendTaken_ { true };
    std::vector<Net::Link::_Handle*> closedPeers_;
    Signal peerClosed_;
};

TEST_F(CrossLinkSend, SendsBetweenTwoHeldLinksDoNotWaitForEachOtherAndStillArrive)
{
    ASSERT_TRUE(Net::Connector::Connect(connector_, "127.0.0.1", port_, 10000));
    ASSERT_TRUE(opened_.WaitFor(2));
    ASSERT_TRUE(Net::Connector::Connect(connector_, "127.0.0.1", port_, 10000));
    ASSERT_TRUE(opened_.WaitFor(4));
    Net::Link::_Handle* peerOfA = nullptr;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        a_ = connected_[0];
        b_ = connected_[1];
        peerOfA = accepted_[0];
    }
    ASSERT_TRUE(Net::Link::Recv(a_, 64));

    // This thread holds B; a byte from A's peer starts A's callback, which sends on B.
    Net::Link::LockReadStream(b_);
    ASSERT_TRUE(Net::Link::Send(peerOfA, "go", 2));
    const bool callbackReturned = calledBack_.WaitFor(1);
    if (!callbackReturned) {
        // A's callback waits for B: sending on A now would wait for ever.
        Net::Link::UnlockReadStream(b_);
        FAIL() << "a Send from A's callback waited for B, which this thread holds";
    }
    // A's callback holds A now: this thread sends on A.
    const bool programSend = Net::Link::Send(a_, "from the program", 16);
    programSent_.Notify();
    Net::Link::UnlockReadStream(b_);

    EXPECT_TRUE(callbackSendReturned_);
    EXPECT_TRUE(programSend);
    EXPECT_TRUE(Eventually([&] { return programSentInTime_.load(); }))
        << "a Send from this thread, holding B, waited for A, which A's callback holds";
    EXPECT_TRUE(Eventually([&] { return Arrived("from A's callback") && Arrived("from the program"); }))
        << "the data set aside never arrived";
}

// The same, with A's callback asking B to close once sent: what it sent on B before
// still leaves first, a send after it is refused, and then B closes.
TEST_F(CrossLinkSend, CloseWhenSentAfterASendSetAsideWaitsForItAndRefusesLaterSends)
{
    closeWhenSentInCallback_ = true;
    ASSERT_TRUE(Net::Connector::Connect(connector_, "127.0.0.1", port_, 10000));
    ASSERT_TRUE(opened_.WaitFor(2));
    ASSERT_TRUE(Net::Connector::Connect(connector_, "127.0.0.1", port_, 10000));
    ASSERT_TRUE(opened_.WaitFor(4));
    Net::Link::_Handle* peerOfA = nullptr;
    Net::Link::_Handle* peerOfB = nullptr;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        a_ = connected_[0];
        b_ = connected_[1];
        peerOfA = accepted_[0];
        peerOfB = accepted_[1];
    }
    ASSERT_TRUE(Net::Link::Recv(a_, 64));

    Net::Link::LockReadStream(b_);
    ASSERT_TRUE(Net::Link::Send(peerOfA, "go", 2));
    const bool callbackReturned = calledBack_.WaitFor(1);
    programSent_.Notify();
    Net::Link::UnlockReadStream(b_);
    ASSERT_TRUE(callbackReturned) << "a Send from A's callback waited for B, which this thread holds";

    EXPECT_TRUE(callbackSendReturned_);
    EXPECT_TRUE(closeWhenSentTaken_);
    EXPECT_FALSE(lateSendTaken_) << "a send after CloseWhenSent was taken";
    ASSERT_TRUE(peerClosed_.WaitFor(1)) << "B never closed";
    std::lock_guard<std::mutex> guard(mutex_);
    EXPECT_EQ(closedPeers_[0], peerOfB);
    EXPECT_EQ(arrived_[peerOfB], "from A's callback");
}

} // namespace
} // namespace Halvrin::Testing::Races
