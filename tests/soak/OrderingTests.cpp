// Ordering under the pool: many links between a connector and an acceptor, each end
// sending a long run of numbered frames to the other, received through several small
// receives posted at once so that their completions race on the pool's threads. The
// link must hand the data on in the order the receives were posted, whatever order
// they complete in: every frame of either direction arrives once, in sequence. Run
// with one pool thread (no races at all), four and sixteen.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "FrameFormat.h"
#include "LoopbackSupport.h"
#include "Network/Acceptor.h"
#include "Network/Connector.h"
#include "Network/Link.h"
#include "Network/LinkExtensions.h"
#include "Reliability.h"
#include "System/Stream.h"
#include "System/ThreadPool.h"
#include "TestSupport.h"

namespace Halvrin::Testing::Soak {
namespace {

namespace Net = ::Halvrin::Network;
namespace ThreadPool = ::Halvrin::System::Threading::ThreadPool;
namespace Stream = ::Halvrin::System::Stream;
namespace Reliability = ::Halvrin::Testing::Reliability;

constexpr unsigned int kSenders = 2; // program threads, each sending on its share of the ends
constexpr int kReceivesPosted = 4; // receives outstanding per end
constexpr unsigned int kMaxReceive = 96; // a frame spans several receives
constexpr unsigned int kMaxFramePayload = 12;
constexpr unsigned int kBatch = 16; // frames sent on one end before the sender moves on
constexpr std::uint64_t kQueueLimit = 16 * 1024;

struct OrderingEnd {
    std::uint32_t id = 0;
    Net::Link::_Handle* link = nullptr; // with a reference of the test's own
    std::uint32_t nextToSend = 0; // used by its sender thread only
    FrameVerifier verifier; // fed inside the link's callbacks, under its lock
    bool done = false; // every frame of the peer arrived; under the link's lock too
};

class OrderingRun {
public:
    OrderingRun(unsigned int poolThreads, unsigned int links, std::uint32_t frames)
        : poolThreads_(poolThreads)
        , links_(links)
        , frames_(frames)
        , pool_(ThreadPool::CreateHandle(poolThreads))
    {
        connector_ = Net::Connector::CreateHandle(pool_, nullptr);
        acceptor_ = Net::Acceptor::CreateHandle(pool_, nullptr);
        Net::Connector::SetOnConnected(connector_, &Connected, this);
        Net::Connector::SetOnReceived(connector_, &ConnectorReceived, this);
        Net::Connector::SetOnDisconnected(connector_, &Disconnected, this);
        Net::Acceptor::SetOnAccepted(acceptor_, &Accepted, this);
        Net::Acceptor::SetOnReceived(acceptor_, &AcceptorReceived, this);
        Net::Acceptor::SetOnClosed(acceptor_, &AcceptorClosed, this);
    }

    ~OrderingRun()
    {
        // Normally destroyed by Run already; null is accepted.
        Net::Connector::DestroyHandle(connector_);
        Net::Acceptor::DestroyHandle(acceptor_);
        for (const auto& end : ends_)
            Net::Link::Release(end->link);
        ThreadPool::DestroyHandle(pool_);
    }

    void Run(std::chrono::milliseconds limit)
    {
        ASSERT_NE(pool_, nullptr);
        ASSERT_NE(connector_, nullptr);
        ASSERT_NE(acceptor_, nullptr);
        const unsigned short port = StartOnPortZero(acceptor_);
        ASSERT_NE(port, 0) << "no loopback port could be bound";

        for (unsigned int i = 0; i < links_; ++i)
            ASSERT_TRUE(Net::Connector::Connect(connector_, "127.0.0.1", port, 10000)) << "link " << i;
        ASSERT_TRUE(opened_.WaitFor(static_cast<int>(2 * links_), limit)) << "not every link was opened";

        std::vector<std::thread> senders;
        for (unsigned int sender = 0; sender < kSenders; ++sender)
            senders.emplace_back([this, sender] { Send(sender); });
        for (std::thread& sender : senders)
            sender.join();
        const bool arrived = done_.WaitFor(static_cast<int>(2 * links_), limit);

        DestroyOwners();
        Report(arrived);
    }

private:
    static void Connected(Net::Connector::_Handle*, Net::Link::_Handle* link, void* self)
    {
        static_cast<OrderingRun*>(self)->Opened(link);
    }
    static void Accepted(Net::Acceptor::_Handle*, Net::Link::_Handle* link, void* self)
    {
        static_cast<OrderingRun*>(self)->Opened(link);
    }
    static void ConnectorReceived(Net::Connector::_Handle*, Net::Link::_Handle* link, void* self)
    {
        static_cast<OrderingRun*>(self)->Received(link);
    }
    static void AcceptorReceived(Net::Acceptor::_Handle*, Net::Link::_Handle* link, void* self)
    {
        static_cast<OrderingRun*>(self)->Received(link);
    }
    static void Disconnected(Net::Connector::_Handle*, Net::Link::_Handle*, void* self)
    {
        static_cast<OrderingRun*>(self)->closed_.fetch_add(1);
    }
    static void AcceptorClosed(Net::Acceptor::_Handle*, Net::Link::_Handle*, void* self)
    {
        static_cast<OrderingRun*>(self)->closed_.fetch_add(1);
    }

    void Opened(Net::Link::_Handle* link)
    {
        Net::Link::AddRef(link);
        OrderingEnd* end = nullptr;
        {
            std::lock_guard<std::mutex> guard(mutex_);
            ends_.push_back(std::make_unique<OrderingEnd>());
            end = ends_.back().get();
            end->id = static_cast<std::uint32_t>(ends_.size());
            end->link = link;
        }
        Net::Link::SetData(link, end);
        for (int i = 0; i < kReceivesPosted; ++i)
            Net::Link::Recv(link, RandomBetween(1, kMaxReceive));
        opened_.Notify();
    }

    void Received(Net::Link::_Handle* link)
    {
        auto* end = static_cast<OrderingEnd*>(Net::Link::GetData(link));
        unsigned char buffer[512];
        Stream::_Handle* stream = Net::Link::LockReadStream(link);
        while (const unsigned int taken = Stream::Read(stream, buffer, sizeof(buffer)))
            end->verifier.Feed(buffer, taken);
        Net::Link::UnlockReadStream(link);
        // The last frame counts once its payload is in too: its header alone may come in
        // one receive and the rest in the next, and the owners are destroyed on this signal.
        if (!end->done && end->verifier.NextSequence(0) >= frames_ && end->verifier.BetweenFrames()) {
            end->done = true;
            done_.Notify();
        }
        Net::Link::Recv(link, RandomBetween(1, kMaxReceive));
    }

    // Sends every frame on the ends whose index falls to `sender`, a batch at a time,
    // moving on from an end whose queue is long.
    void Send(unsigned int sender)
    {
        std::vector<OrderingEnd*> mine;
        {
            std::lock_guard<std::mutex> guard(mutex_);
            for (std::size_t i = sender; i < ends_.size(); i += kSenders)
                mine.push_back(ends_[i].get());
        }
        unsigned char frame[kHeaderSize + kMaxFramePayload];
        std::size_t unfinished = mine.size();
        while (unfinished > 0) {
            bool progress = false;
            for (OrderingEnd* end : mine) {
                if (end->nextToSend == frames_ || Net::Link::GetQueuedBytes(end->link) > kQueueLimit)
                    continue;
                const std::uint32_t last = std::min(frames_, end->nextToSend + kBatch);
                for (; end->nextToSend < last; ++end->nextToSend) {
                    const std::uint32_t payload = RandomBetween(0, kMaxFramePayload);
                    WriteFrame(frame, end->id, 0, end->nextToSend, payload);
                    EXPECT_TRUE(Net::Link::Send(end->link, frame, FrameSize(payload)));
                }
                progress = true;
                if (end->nextToSend == frames_)
                    --unfinished;
            }
            if (!progress)
                std::this_thread::yield();
        }
    }

    void DestroyOwners()
    {
        const auto limit = Limit(std::chrono::seconds(20));
        Watchdog connector("Connector::DestroyHandle", [this] { Net::Connector::DestroyHandle(connector_); });
        Watchdog acceptor("Acceptor::DestroyHandle", [this] { Net::Acceptor::DestroyHandle(acceptor_); });
        for (Watchdog* watchdog : { &connector, &acceptor }) {
            if (!watchdog->Returned(limit)) {
                std::printf("[figure] ordering: threads=%u destroy_hangs=1\n", poolThreads_);
                watchdog->Hung(limit);
            }
        }
        connector_ = nullptr;
        acceptor_ = nullptr;
    }

    // After the owners are gone: no callback runs, and the ends can be read freely.
    void Report(bool arrived)
    {
        std::uint64_t messages = 0;
        std::uint64_t outOfOrder = 0;
        std::uint64_t duplicated = 0;
        std::uint64_t faulty = 0;
        unsigned int incomplete = 0;
        for (const auto& end : ends_) {
            messages += end->verifier.Frames();
            outOfOrder += end->verifier.OutOfOrder();
            duplicated += end->verifier.Duplicated();
            faulty += end->verifier.Faulty();
            EXPECT_EQ(end->verifier.Faulty(), 0u) << "link end " << end->id << ": " << end->verifier.FirstFault();
            if (end->verifier.NextSequence(0) != frames_ || !end->verifier.BetweenFrames())
                ++incomplete;
        }
        Reliability::Figure("ordering",
            { { "threads", poolThreads_ }, { "links", links_ }, { "messages", static_cast<long long>(messages) },
                { "out_of_order", static_cast<long long>(outOfOrder) },
                { "duplicated", static_cast<long long>(duplicated) } });
        EXPECT_TRUE(arrived) << incomplete << " link ends did not receive all " << frames_ << " frames";
        EXPECT_EQ(outOfOrder, 0u);
        EXPECT_EQ(duplicated, 0u);
        EXPECT_EQ(faulty, 0u);
        EXPECT_EQ(messages, std::uint64_t(2) * links_ * frames_);
        EXPECT_EQ(closed_.load(), static_cast<int>(2 * links_)) << "every link is reported closed once";
    }

    const unsigned int poolThreads_;
    const unsigned int links_;
    const std::uint32_t frames_;
    ThreadPool::_Handle* pool_;
    Net::Connector::_Handle* connector_ = nullptr;
    Net::Acceptor::_Handle* acceptor_ = nullptr;
    std::mutex mutex_;
    std::vector<std::unique_ptr<OrderingEnd>> ends_;
    Signal opened_;
    Signal done_;
    std::atomic<int> closed_ { 0 };
};

class Ordering : public testing::TestWithParam<unsigned int> { };

TEST_P(Ordering, EveryFrameOfEveryLinkArrivesOnceAndInSequence)
{
    const unsigned int links = Reliability::Count(100u, 1000u);
    const std::uint32_t frames = Reliability::Count(1000u, 10000u);
    // Two descriptors per link, and some to spare for the pool and the listener.
    ASSERT_TRUE(AllowDescriptors(2 * links + 256)) << "too few descriptors allowed for " << links << " links";
    OrderingRun run(GetParam(), links, frames);
    run.Run(Limit(std::chrono::seconds(Reliability::Full() ? 600 : 60)));
}

INSTANTIATE_TEST_SUITE_P(PoolThreads, Ordering, testing::Values(1u, 4u, 16u),
    [](const testing::TestParamInfo<unsigned int>& info) { return std::to_string(info.param) + "Threads"; });

} // namespace
} // namespace Halvrin::Testing::Soak
