// Datagram links at their edges: every size from 1 byte to the largest datagram that
// IPv4 UDP carries on loopback (65507 bytes), one byte over it, sizes that the
// interface refuses, sends to ports where nobody listens, and several threads sending
// to one receiver at once, with every datagram checked byte for byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "FreePort.h"
#include "Network/DatagramLink.h"
#include "Network/Endpoint.h"
#include "PortZero.h"
#include "Reliability.h"
#include "System/Diagnostics.h"
#include "System/SmartHeap.h"
#include "System/TestSwitches.h"
#include "System/ThreadPool.h"
#include "TestSupport.h"

namespace Halvrin::Testing::Races {
namespace {

namespace Net = ::Halvrin::Network;
namespace DL = Net::DatagramLink;
namespace EP = Net::Endpoint;
namespace ErrorCode = Net::ErrorCode;
namespace SmartHeap = ::Halvrin::System::SmartHeap;
namespace Diagnostics = ::Halvrin::System::Diagnostics;
namespace ThreadPool = ::Halvrin::System::Threading::ThreadPool;
namespace Switches = ::Halvrin::System::Testing;

// 65535 less the IPv4 header (20) and the UDP header (8).
constexpr unsigned int LargestDatagram = 65507;

// The byte at `offset` of a datagram stamped with `stamp`: a pattern that differs for
// every datagram and every position, so a byte from anywhere else shows.
unsigned char PatternByte(unsigned int stamp, unsigned int offset)
{
    const unsigned int mixed = (stamp * 2654435761u) ^ (offset * 40503u) ^ (offset >> 8);
    return static_cast<unsigned char>(mixed ^ (mixed >> 13));
}

// A datagram of `size` bytes whose first 8 bytes carry its stamp and size (when it
// has room for them) and whose rest is the pattern.
std::vector<unsigned char> Stamped(unsigned int stamp, unsigned int size)
{
    std::vector<unsigned char> data(size);
    for (unsigned int i = 0; i < size; ++i)
        data[i] = PatternByte(stamp, i);
    if (size >= 8) {
        std::memcpy(data.data(), &stamp, 4);
        std::memcpy(data.data() + 4, &size, 4);
    }
    return data;
}

// Whether `data` is exactly the datagram stamped in its first bytes; its stamp in
// `*stamp`.
bool Intact(const unsigned char* data, unsigned int size, unsigned int* stamp)
{
    if (size < 8)
        return false;
    unsigned int claimedSize = 0;
    std::memcpy(stamp, data, 4);
    std::memcpy(&claimedSize, data + 4, 4);
    if (claimedSize != size)
        return false;
    for (unsigned int i = 8; i < size; ++i)
        if (data[i] != PatternByte(*stamp, i))
            return false;
    return true;
}

// What a receiving link got: every datagram kept whole, for the test to look at.
class Inbox {
public:
    struct Datagram {
        std::vector<unsigned char> data;
        unsigned short senderPort = 0;
    };

    static void OnReceived(
        DL::_Handle* link, EP::_Handle* const sender, SmartHeap::_Block* block, unsigned int size, void* userData)
    {
        auto* self = static_cast<Inbox*>(userData);
        Datagram datagram;
        const auto* bytes = reinterpret_cast<const unsigned char*>(block);
        datagram.data.assign(bytes, bytes + size);
        EP::GetPort(sender, &datagram.senderPort);
        if (self->repost.load())
            DL::Recv(link, LargestDatagram + 1);
        {
            std::lock_guard<std::mutex> guard(self->mutex_);
            self->datagrams_.push_back(std::move(datagram));
        }
        self->signal.Notify();
    }

    bool Register(DL::_Handle* link)
    {
        DL::ReceivedCallback callback = &Inbox::OnReceived;
        return DL::SetOnReceived(link, callback, this);
    }

    std::vector<Datagram> Take()
    {
        std::lock_guard<std::mutex> guard(mutex_);
        std::vector<Datagram> taken;
        taken.swap(datagrams_);
        return taken;
    }

    Signal signal;
    std::atomic<bool> repost { false };

private:
    std::mutex mutex_;
    std::vector<Datagram> datagrams_;
};

class DatagramEdgeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        pool = ThreadPool::CreateHandle(4);
        ASSERT_NE(pool, nullptr);
        blocksAtStart = Switches::LiveBlocks();
        receiver = DL::CreateHandle(pool);
        sender = DL::CreateHandle(pool);
        ASSERT_NE(receiver, nullptr);
        ASSERT_NE(sender, nullptr);
        ASSERT_TRUE(inbox.Register(receiver));
        receiverPort = StartDatagramOnAnyPort(receiver);
        ASSERT_NE(receiverPort, 0);
        ASSERT_TRUE(DL::Start(sender, 0));
        toReceiver = EP::CreateHandle("127.0.0.1", receiverPort, Net::IP::Version::IPv4);
    }

    void TearDown() override
    {
        DL::DestroyHandle(sender);
        DL::DestroyHandle(receiver);
        EP::DestroyHandle(toReceiver);
        // Every block the links took, for sends and receives, is back.
        EXPECT_EQ(Switches::LiveBlocks() - blocksAtStart, 0);
        ThreadPool::DestroyHandle(pool);
    }

    // Sends one datagram and waits for it; the datagram as it arrived, or none.
    bool SendAndReceive(const std::vector<unsigned char>& data, Inbox::Datagram& arrived)
    {
        const int before = inbox.signal.Count();
        EXPECT_TRUE(DL::Recv(receiver, LargestDatagram + 1));
        if (!DL::Send(sender, toReceiver, data.data(), static_cast<unsigned int>(data.size()))) {
            ADD_FAILURE() << "a datagram of " << data.size() << " bytes was refused, last error "
                          << Diagnostics::GetLastError();
            return false;
        }
        if (!inbox.signal.WaitFor(before + 1))
            return false;
        std::vector<Inbox::Datagram> got = inbox.Take();
        if (got.size() != 1)
            return false;
        arrived = std::move(got.front());
        return true;
    }

    ThreadPool::_Handle* pool = nullptr;
    DL::_Handle* receiver = nullptr;
    DL::_Handle* sender = nullptr;
    EP::_Handle* toReceiver = nullptr;
    unsigned short receiverPort = 0;
    long blocksAtStart = 0;
    Inbox inbox;
};

// Every size up to the largest arrives whole, as one datagram, in each send form.
TEST_F(DatagramEdgeTest, EverySizeUpToTheLargestArrivesWhole)
{
    const unsigned int sizes[] = { 1, 2, 7, 8, 9, 100, 512, 548, 1024, 1400, 1472, 1473, 1500, 4096, 8191, 8192, 8193,
        16384, 32768, 50000, 65000, 65506, LargestDatagram };
    long long tested = 0;
    for (const unsigned int size : sizes) {
        SCOPED_TRACE("size " + std::to_string(size));
        const std::vector<unsigned char> data = Stamped(size, size);
        Inbox::Datagram arrived;
        ASSERT_TRUE(SendAndReceive(data, arrived)) << "the datagram did not arrive";
        EXPECT_EQ(arrived.data.size(), size);
        EXPECT_TRUE(arrived.data == data) << "the datagram arrived changed";

        // The block forms send the same bytes: the whole block, and its leading part.
        SmartHeap::_Block* block = SmartHeap::Alloc(size);
        ASSERT_NE(block, nullptr);
        std::memcpy(block, data.data(), size);
        const int before = inbox.signal.Count();
        ASSERT_TRUE(DL::Recv(receiver, LargestDatagram + 1));
        ASSERT_TRUE(DL::Send(sender, toReceiver, block));
        const unsigned int part = size > 1 ? size - 1 : 1;
        ASSERT_TRUE(DL::Recv(receiver, LargestDatagram + 1));
        ASSERT_TRUE(DL::Send(sender, toReceiver, block, part));
        SmartHeap::Free(block);
        ASSERT_TRUE(inbox.signal.WaitFor(before + 2)) << "a datagram sent from a block did not arrive";
        std::vector<Inbox::Datagram> got = inbox.Take();
        ASSERT_EQ(got.size(), 2u);
        // Two receives were outstanding, so the two may arrive in either order.
        std::sort(got.begin(), got.end(), [](const auto& a, const auto& b) { return a.data.size() > b.data.size(); });
        if (part == size) {
            EXPECT_TRUE(got[0].data == data && got[1].data == data);
        } else {
            EXPECT_TRUE(got[0].data == data) << "the whole block arrived changed";
            EXPECT_TRUE(std::equal(data.begin(), data.begin() + part, got[1].data.begin(), got[1].data.end()))
                << "the leading part arrived changed";
        }
        ++tested;
    }
    Reliability::Figure("datagram sizes", { { "sizes", tested }, { "largest", LargestDatagram } });
}

TEST_F(DatagramEdgeTest, SizesThatCannotBeSentFailCleanlyAndTheLinkGoesOn)
{
    const std::vector<unsigned char> over = Stamped(1, LargestDatagram + 1);
    SmartHeap::_Block* overBlock = SmartHeap::Alloc(LargestDatagram + 1);
    std::memcpy(overBlock, over.data(), over.size());
    SmartHeap::_Block* hugeBlock = SmartHeap::Alloc(1u << 20);
    std::memset(hugeBlock, 'h', 1u << 20);
    SmartHeap::_Block* empty = SmartHeap::Alloc(0);
    const struct {
        const char* name;
        std::function<bool()> send;
        unsigned int error;
    } rows[] = {
        { "0 bytes (data)", [&] { return DL::Send(sender, toReceiver, over.data(), 0); }, ErrorCode::InvalidArgument },
        { "an empty block", [&] { return DL::Send(sender, toReceiver, empty); }, ErrorCode::InvalidArgument },
        { "0 bytes of a block", [&] { return DL::Send(sender, toReceiver, overBlock, 0u); },
            ErrorCode::InvalidArgument },
        { "one byte over the largest (data)",
            [&] { return DL::Send(sender, toReceiver, over.data(), LargestDatagram + 1); }, ErrorCode::Failed },
        { "one byte over the largest (block)", [&] { return DL::Send(sender, toReceiver, overBlock); },
            ErrorCode::Failed },
        { "one byte over the largest (part of a block)",
            [&] { return DL::Send(sender, toReceiver, hugeBlock, LargestDatagram + 1); }, ErrorCode::Failed },
        { "a megabyte (block)", [&] { return DL::Send(sender, toReceiver, hugeBlock); }, ErrorCode::Failed },
    };
    // A receive waits all along: a datagram that went out cut to some size would land
    // in it before the marker below.
    ASSERT_TRUE(DL::Recv(receiver, LargestDatagram + 1));
    long long refused = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Diagnostics::SetLastError(ErrorCode::NotReady);
        EXPECT_FALSE(row.send());
        EXPECT_EQ(Diagnostics::GetLastError(), row.error);
        ++refused;
    }
    SmartHeap::Free(overBlock);
    SmartHeap::Free(hugeBlock);
    SmartHeap::Free(empty);

    // Nothing of the refused datagrams arrives; the link still sends the largest one.
    const std::vector<unsigned char> largest = Stamped(2, LargestDatagram);
    ASSERT_TRUE(DL::Send(sender, toReceiver, largest.data(), LargestDatagram));
    ASSERT_TRUE(inbox.signal.WaitFor(1));
    std::vector<Inbox::Datagram> got = inbox.Take();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(got[0].data == largest) << "a refused datagram, or part of one, arrived (" << got[0].data.size()
                                        << " bytes)";
    // The refused sends' records have ended and given their blocks back.
    EXPECT_TRUE(Eventually([&] { return Switches::LiveBlocks() - blocksAtStart == 0; }));
    Reliability::Figure("datagram sizes refused", { { "refused", refused } });
}

// A send to a port where nobody listens draws a port-unreachable answer. The link
// does not report it and does not let it cut off a receive: the receives that were
// waiting still get the datagrams that come afterwards, and sends go on working.
TEST_F(DatagramEdgeTest, SendsToClosedPortsLeaveTheLinkWorking)
{
    constexpr int waiting = 4;
    const int rounds = Reliability::Count(50, 2000);
    // The sender receives too, so a reset of its receives would show.
    Inbox senderInbox;
    ASSERT_TRUE(senderInbox.Register(sender));
    for (int i = 0; i < waiting; ++i)
        ASSERT_TRUE(DL::Recv(sender, 2048));

    // Ports where nothing listens: nothing may be bound to them, so they are probed
    // for, not read back from a link.
    std::vector<EP::_Handle*> closedPorts;
    for (int i = 0; i < 8; ++i)
        closedPorts.push_back(EP::CreateHandle("127.0.0.1", FreeLoopbackPort(true), Net::IP::Version::IPv4));

    long long sent = 0;
    long long refused = 0;
    long long delivered = 0;
    for (int round = 0; round < rounds; ++round) {
        for (EP::_Handle* closed : closedPorts) {
            const std::vector<unsigned char> data = Stamped(static_cast<unsigned int>(round), 64);
            if (DL::Send(sender, closed, data.data(), 64)) {
                EXPECT_EQ(Diagnostics::GetLastError(), ErrorCode::Success);
                ++sent;
            } else {
                // The one failure the interface has for an endpoint it cannot reach.
                EXPECT_EQ(Diagnostics::GetLastError(), ErrorCode::Failed);
                ++refused;
            }
        }
        // The link still reaches a listening receiver, which answers it.
        const std::vector<unsigned char> data = Stamped(1000u + static_cast<unsigned int>(round), 200);
        Inbox::Datagram arrived;
        ASSERT_TRUE(SendAndReceive(data, arrived)) << "round " << round;
        EXPECT_TRUE(arrived.data == data);
        if (round % 10 == 0) {
            const int before = senderInbox.signal.Count();
            EP::_Handle* back = EP::CreateHandle("127.0.0.1", arrived.senderPort, Net::IP::Version::IPv4);
            ASSERT_TRUE(DL::Send(receiver, back, data.data(), 200));
            EP::DestroyHandle(back);
            ASSERT_TRUE(senderInbox.signal.WaitFor(before + 1)) << "a receive waiting on the sender was lost";
            const std::vector<Inbox::Datagram> answers = senderInbox.Take();
            ASSERT_EQ(answers.size(), 1u);
            EXPECT_TRUE(answers[0].data == data);
            ++delivered;
            ASSERT_TRUE(DL::Recv(sender, 2048));
        }
    }
    for (EP::_Handle* closed : closedPorts)
        EP::DestroyHandle(closed);
    // The receives still waiting complete when the link stops, without delivering.
    ASSERT_TRUE(DL::Stop(sender));
    EXPECT_EQ(senderInbox.signal.Count(), delivered);
    Reliability::Figure(
        "datagrams to closed ports", { { "sent", sent }, { "refused", refused }, { "answers", delivered } });
}

// Several threads send on one link at once to one receiver, which keeps receives
// posted from its callback. Every datagram that arrives is checked byte for byte;
// loopback may still drop one when the receiver's buffer is full, so a loss is
// counted, not failed, and each sender keeps only a few datagrams in flight.
TEST_F(DatagramEdgeTest, SeveralThreadsSendingToOneReceiverCorruptNothing)
{
    constexpr int senders = 4;
    constexpr int window = 8;
    constexpr int receivesPosted = 16;
    const int perSender = Reliability::Count(1500, 100000);

    struct Tally {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<long long> arrived = std::vector<long long>(senders, 0);
        std::vector<long long> seen; // per stamp
        long long corrupted = 0;
        long long duplicated = 0;
        long long total = 0;
    } tally;
    tally.seen.assign(static_cast<std::size_t>(senders) * static_cast<std::size_t>(perSender), 0);

    struct Context {
        Tally* tally;
        int perSender;
    } context { &tally, perSender };
    auto onReceived
        = [](DL::_Handle* link, EP::_Handle* const, SmartHeap::_Block* block, unsigned int size, void* userData) {
              auto& ctx = *static_cast<Context*>(userData);
              DL::Recv(link, 2048);
              unsigned int stamp = 0;
              const bool intact = Intact(reinterpret_cast<const unsigned char*>(block), size, &stamp);
              std::lock_guard<std::mutex> guard(ctx.tally->mutex);
              ++ctx.tally->total;
              if (!intact || stamp >= ctx.tally->seen.size()) {
                  ++ctx.tally->corrupted;
              } else if (ctx.tally->seen[stamp]++ != 0) {
                  ++ctx.tally->duplicated;
              } else {
                  ++ctx.tally->arrived[stamp / static_cast<unsigned int>(ctx.perSender)];
              }
              ctx.tally->changed.notify_all();
          };
    DL::ReceivedCallback callback = onReceived;
    ASSERT_TRUE(DL::SetOnReceived(receiver, callback, &context));
    for (int i = 0; i < receivesPosted; ++i)
        ASSERT_TRUE(DL::Recv(receiver, 2048));

    std::atomic<long long> sent { 0 };
    std::atomic<long long> windowWaitsGivenUp { 0 };
    std::atomic<long long> wrongResults { 0 };
    std::vector<std::thread> threads;
    for (int s = 0; s < senders; ++s) {
        threads.emplace_back([&, s] {
            for (int i = 0; i < perSender; ++i) {
                // At most `window` datagrams of this sender in flight. A datagram lost
                // on the way would hold the window for good, so the wait gives up
                // after a while and the sender goes on.
                {
                    std::unique_lock<std::mutex> guard(tally.mutex);
                    if (!tally.changed.wait_for(guard, Limit(std::chrono::milliseconds(2000)),
                            [&] { return i - tally.arrived[static_cast<std::size_t>(s)] < window; }))
                        windowWaitsGivenUp.fetch_add(1);
                }
                const unsigned int stamp = static_cast<unsigned int>(s * perSender + i);
                const unsigned int size = 8 + (stamp * 7919u) % 1392;
                const std::vector<unsigned char> data = Stamped(stamp, size);
                if (DL::Send(sender, toReceiver, data.data(), size)
                    && Diagnostics::GetLastError() == ErrorCode::Success)
                    sent.fetch_add(1);
                else
                    wrongResults.fetch_add(1);
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();

    // Whatever is on its way arrives within the limit; what does not is lost.
    {
        std::unique_lock<std::mutex> guard(tally.mutex);
        tally.changed.wait_for(guard, Limit(), [&] { return tally.total >= sent.load(); });
    }
    ASSERT_TRUE(DL::Stop(receiver));
    long long received = 0;
    long long corrupted = 0;
    long long duplicated = 0;
    {
        std::lock_guard<std::mutex> guard(tally.mutex);
        for (const long long count : tally.arrived)
            received += count;
        corrupted = tally.corrupted;
        duplicated = tally.duplicated;
    }
    Reliability::Figure("datagrams from several threads",
        { { "senders", senders }, { "sent", sent.load() }, { "received", received }, { "lost", sent.load() - received },
            { "corrupted", corrupted }, { "duplicated", duplicated },
            { "window_waits_given_up", windowWaitsGivenUp.load() } });
    EXPECT_EQ(wrongResults.load(), 0);
    EXPECT_EQ(corrupted, 0);
    EXPECT_EQ(duplicated, 0);
    EXPECT_EQ(sent.load(), static_cast<long long>(senders) * perSender);
    EXPECT_GT(received, 0);
}

// A received callback that starts its link again and posts a receive, as one that
// resets its link does, once `ending` is set: it retries while the link is still
// started, and records whether the start was taken or refused (and with what).
struct Restarter {
    std::atomic<bool> ending { false };
    std::atomic<bool> restarted { false };
    std::atomic<unsigned int> refusal { 0 };
    unsigned short port = 0;
    Signal inside;
    DL::_Handle* link = nullptr;
    EP::_Handle* toLink = nullptr;

    static void OnReceived(DL::_Handle* link, EP::_Handle* const, SmartHeap::_Block*, unsigned int, void* data)
    {
        auto& self = *static_cast<Restarter*>(data);
        const bool first = self.ending.load() && !self.restarted.load() && self.refusal.load() == 0;
        self.inside.Notify();
        if (!first)
            return;
        Eventually([&] {
            if (DL::Start(link, self.port)) {
                self.restarted = true;
                DL::Recv(link, 64);
                return true;
            }
            const unsigned int error = Diagnostics::GetLastError();
            if (error != ErrorCode::AlreadyStarted) {
                self.refusal = error;
                return true;
            }
            return false;
        });
    }

    // A started link with a receive posted and an endpoint that reaches it.
    bool Open(ThreadPool::_Handle* pool)
    {
        link = DL::CreateHandle(pool);
        DL::ReceivedCallback callback = &Restarter::OnReceived;
        if (link == nullptr || !DL::SetOnReceived(link, callback, this))
            return false;
        // Restarts go to the same port, as a link that resets itself does.
        port = StartDatagramOnAnyPort(link);
        if (port == 0 || !DL::Recv(link, 64))
            return false;
        toLink = EP::CreateHandle("127.0.0.1", port, Net::IP::Version::IPv4);
        return toLink != nullptr;
    }

    // Sets `ending` and has `sender` send the datagram whose callback restarts the
    // link; true once that callback is running.
    bool BeginRestart(DL::_Handle* sender)
    {
        ending = true;
        return DL::Send(sender, toLink, "reset", 5) && inside.WaitFor(1);
    }
};

// When the restarting callback runs while another thread destroys the link, the start
// must be refused: a socket opened after the destruction's stop would keep a receive
// waiting that nothing completes, and DestroyHandle with it.
TEST_F(DatagramEdgeTest, ACallbackThatRestartsItsLinkDuringDestructionIsRefused)
{
    Restarter restarter;
    ASSERT_TRUE(restarter.Open(pool));
    ASSERT_TRUE(restarter.BeginRestart(sender));
    Signal destroyed;
    std::thread destroyer([&] {
        DL::DestroyHandle(restarter.link);
        destroyed.Notify();
    });
    const bool returned = destroyed.WaitFor(1);
    if (!returned) {
        // The receive posted on the new socket holds the destruction; a datagram for
        // it lets the destruction end, so that the test can report.
        DL::Send(sender, restarter.toLink, "release", 7);
    }
    destroyer.join();
    EP::DestroyHandle(restarter.toLink);
    EXPECT_TRUE(returned) << "DestroyHandle waited for a receive posted after its stop";
    EXPECT_FALSE(restarter.restarted.load()) << "the link started again while it was destroyed";
    EXPECT_EQ(restarter.refusal.load(), ErrorCode::Failed);
}

// The same with Stop from another thread: a callback that starts the link again
// while that Stop waits must not give it new receives to wait for. The Stop returns;
// afterwards the link starts as usual.
TEST_F(DatagramEdgeTest, ACallbackThatRestartsItsLinkWhileAnotherThreadStopsItIsRefused)
{
    Restarter restarter;
    ASSERT_TRUE(restarter.Open(pool));
    ASSERT_TRUE(restarter.BeginRestart(sender));
    Signal stopped;
    bool stopResult = false;
    std::thread stopper([&] {
        stopResult = DL::Stop(restarter.link);
        stopped.Notify();
    });
    const bool returned = stopped.WaitFor(1);
    if (!returned)
        DL::Send(sender, restarter.toLink, "release", 7);
    stopper.join();
    EXPECT_TRUE(returned) << "Stop waited for a receive posted on a socket opened after its close";
    EXPECT_TRUE(stopResult);
    EXPECT_FALSE(restarter.restarted.load()) << "the link started again while a Stop waited";
    EXPECT_EQ(restarter.refusal.load(), ErrorCode::Failed);

    // Once the Stop is over, the link starts and receives again.
    if (!restarter.restarted.load()) {
        ASSERT_TRUE(DL::Start(restarter.link, restarter.port));
        ASSERT_TRUE(DL::Recv(restarter.link, 64));
        const int before = restarter.inside.Count();
        ASSERT_TRUE(DL::Send(sender, restarter.toLink, "again", 5));
        EXPECT_TRUE(restarter.inside.WaitFor(before + 1));
    }
    DL::DestroyHandle(restarter.link);
    EP::DestroyHandle(restarter.toLink);
}

} // namespace
} // namespace Halvrin::Testing::Races
