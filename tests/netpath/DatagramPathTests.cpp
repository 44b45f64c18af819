// Datagram links over a delayed, jittered and lossy path: host a sends numbered,
// checked datagrams of random sizes to host b, whose link keeps a few receives posted.
// Every datagram lost must be one the packet filter dropped (within a small tolerance
// for the receiving socket's own queue), none may arrive twice or changed, and once
// the path is healed the receives still posted must still take datagrams: none is
// stuck on the loss.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "CheckedPairs.h"
#include "Network/DatagramLink.h"
#include "Network/Endpoint.h"
#include "Reliability.h"
#include "System/SmartHeap.h"
#include "System/ThreadPool.h"
#include "TestNetwork.h"
#include "TestSupport.h"

namespace Halvrin::Testing::NetPath {
namespace {

namespace Net = ::Halvrin::Network;
namespace SmartHeap = ::Halvrin::System::SmartHeap;
namespace ThreadPool = ::Halvrin::System::Threading::ThreadPool;

constexpr std::uint32_t kDatagrams = HALVRIN_TEST_SCALE > 1 ? 1500 : 5000;
constexpr std::uint32_t kWindow = 32; // sent past the newest datagram that arrived
constexpr int kReceivesPosted = 16;
constexpr unsigned int kReceiveSize = 2048;
constexpr std::size_t kHeader = 8; // sequence number and length
constexpr std::uint32_t kProbeBase = 1u << 30; // sequence numbers of the datagrams sent after healing
constexpr unsigned short kPortA = 7406, kPortB = 7407;

std::vector<std::uint8_t> Datagram(std::uint32_t sequence, std::size_t size)
{
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < 4; ++i) {
        bytes[i] = static_cast<std::uint8_t>(sequence >> (8 * i));
        bytes[4 + i] = static_cast<std::uint8_t>(size >> (8 * i));
    }
    for (std::size_t i = kHeader; i < size; ++i)
        bytes[i] = PatternByte(sequence, i);
    return bytes;
}

struct Receiver {
    std::mutex lock;
    std::vector<bool> seen = std::vector<bool>(kDatagrams, false);
    long long unique = 0, duplicates = 0, corrupted = 0, probes = 0, reposts = 0, refusedReposts = 0;
    Signal arrived;
    std::condition_variable newer;
    std::uint32_t past = 0; // one past the highest sequence number that arrived

    // Waits until a datagram numbered `sequence` or later has arrived; the sender's
    // pacing, which loss cannot stall since any later datagram counts.
    void WaitPast(std::uint32_t sequence)
    {
        std::unique_lock<std::mutex> guard(lock);
        newer.wait_for(guard, Limit(std::chrono::seconds(1)), [&] { return past > sequence; });
    }

    void Take(const std::uint8_t* bytes, unsigned int size)
    {
        bool right = size >= kHeader;
        std::uint32_t sequence = 0, length = 0;
        if (right) {
            for (std::size_t i = 0; i < 4; ++i) {
                sequence |= static_cast<std::uint32_t>(bytes[i]) << (8 * i);
                length |= static_cast<std::uint32_t>(bytes[4 + i]) << (8 * i);
            }
            right = length == size;
            for (std::size_t i = kHeader; right && i < size; ++i)
                right = bytes[i] == PatternByte(sequence, i);
        }
        std::lock_guard<std::mutex> guard(lock);
        if (!right)
            ++corrupted;
        else if (sequence >= kProbeBase)
            ++probes;
        else if (sequence >= kDatagrams)
            ++corrupted;
        else if (seen[sequence])
            ++duplicates;
        else {
            seen[sequence] = true;
            ++unique;
            if (sequence + 1 > past) {
                past = sequence + 1;
                newer.notify_all();
            }
        }
    }
};

void Received(Net::DatagramLink::_Handle* link, Net::Endpoint::_Handle* const, SmartHeap::_Block* block,
    unsigned int size, void* data)
{
    auto* receiver = static_cast<Receiver*>(data);
    receiver->Take(reinterpret_cast<const std::uint8_t*>(block), size);
    const bool reposted = Net::DatagramLink::Recv(link, kReceiveSize);
    {
        std::lock_guard<std::mutex> guard(receiver->lock);
        ++(reposted ? receiver->reposts : receiver->refusedReposts);
    }
    receiver->arrived.Notify();
}

TEST(DatagramPath, LossMatchesTheFilterAndNothingIsDoubledCorruptedOrStuck)
{
    HALVRIN_NETPATH_REQUIRE_NETWORK();
    TestNetwork network;
    ASSERT_TRUE(network.Ok()) << network.Error();
    ASSERT_TRUE(network.Delay(10, 3));
    ASSERT_TRUE(network.Loss(20));

    ThreadPool::_Handle* pool = nullptr;
    {
        TestNetwork::Enter inA(network, Host::A);
        pool = ThreadPool::CreateHandle(2);
    }
    ASSERT_NE(pool, nullptr);
    Receiver receiver;
    Net::DatagramLink::_Handle* sending = Net::DatagramLink::CreateHandle(pool);
    Net::DatagramLink::_Handle* receiving = Net::DatagramLink::CreateHandle(pool);
    ASSERT_NE(sending, nullptr);
    ASSERT_NE(receiving, nullptr);
    Net::DatagramLink::SetOnReceived(receiving, &Received, &receiver);
    {
        TestNetwork::Enter inA(network, Host::A);
        ASSERT_TRUE(Net::DatagramLink::Start(sending, kPortA));
    }
    {
        TestNetwork::Enter inB(network, Host::B);
        ASSERT_TRUE(Net::DatagramLink::Start(receiving, kPortB));
    }
    for (int i = 0; i < kReceivesPosted; ++i)
        ASSERT_TRUE(Net::DatagramLink::Recv(receiving, kReceiveSize));
    Net::Endpoint::_Handle* toB = Net::Endpoint::CreateHandle(kAddressB, kPortB, Net::IP::Version::IPv4);
    ASSERT_NE(toB, nullptr);

    std::mt19937 random(5);
    std::uniform_int_distribution<std::size_t> size(kHeader, 1400);
    long long sendRefused = 0;
    for (std::uint32_t sequence = 0; sequence < kDatagrams; ++sequence) {
        const std::vector<std::uint8_t> bytes = Datagram(sequence, size(random));
        if (!Net::DatagramLink::Send(sending, toB, bytes.data(), static_cast<unsigned int>(bytes.size())))
            ++sendRefused;
        // The path's switch and the receiving socket's queue hold only so much: no
        // more than a window is in flight.
        if (sequence >= kWindow)
            receiver.WaitPast(sequence - kWindow);
    }
    // The last ones are in flight for a round trip or so: wait until the count stops
    // short of everything only by what the filter dropped.
    Eventually(
        [&] {
            std::lock_guard<std::mutex> guard(receiver.lock);
            return receiver.unique + network.Dropped() >= kDatagrams;
        },
        Limit(std::chrono::seconds(5)));
    long long unique = 0, duplicates = 0, corrupted = 0;
    {
        std::lock_guard<std::mutex> guard(receiver.lock);
        unique = receiver.unique;
        duplicates = receiver.duplicates;
        corrupted = receiver.corrupted;
    }
    const long long dropped = network.Dropped();
    const long long queueOverflows = network.UdpReceiveErrors(Host::B);
    const long long lost = static_cast<long long>(kDatagrams) - unique;

    // Healed: every receive still posted must take one of these.
    ASSERT_TRUE(network.Heal());
    const int before = receiver.arrived.Count();
    std::uint32_t probe = kProbeBase;
    const bool probesArrived = Eventually([&] {
        const std::vector<std::uint8_t> bytes = Datagram(probe++, 64);
        Net::DatagramLink::Send(sending, toB, bytes.data(), static_cast<unsigned int>(bytes.size()));
        return receiver.arrived.WaitFor(before + 2 * kReceivesPosted, std::chrono::milliseconds(20));
    });

    Net::DatagramLink::DestroyHandle(sending);
    Net::DatagramLink::DestroyHandle(receiving);
    Net::Endpoint::DestroyHandle(toB);
    ThreadPool::DestroyHandle(pool);

    Reliability::Figure("datagrams over 10+-3 ms each way, 2% loss each way",
        { { "sent", static_cast<long long>(kDatagrams) }, { "send_refused", sendRefused }, { "received", unique },
            { "lost", lost }, { "filter_dropped", dropped }, { "receive_queue_overflows", queueOverflows },
            { "duplicates", duplicates }, { "corrupted", corrupted }, { "probes_after_heal", receiver.probes } });
    EXPECT_EQ(sendRefused, 0);
    EXPECT_EQ(duplicates, 0) << "datagrams delivered twice";
    EXPECT_EQ(corrupted, 0) << "datagrams changed on the way";
    EXPECT_TRUE(probesArrived) << "receives posted before the loss no longer take datagrams";
    EXPECT_EQ(receiver.refusedReposts, 0);
    // The filter's counter counts every IPv4 packet of the path that it dropped, the
    // hosts' own (a multicast report of a namespace just brought up, say) as well as the
    // test's datagrams: an ASan run counted 32 dropped against 31 lost. A few are allowed;
    // a datagram delivered that was never sent would also show as corrupted above.
    constexpr long long kForeignDropsAllowed = 3;
    EXPECT_GE(lost + kForeignDropsAllowed, dropped)
        << "fewer lost than the filter dropped: something was delivered that was never sent";
    // What the filter did not drop may still be lost on the way: the delay runs through
    // the switch and filter processes of the path, which drop frames when the machine is
    // loaded (a CI run lost 33 of 5,000 beyond the filter with no overflow of the
    // receiving socket's queue). Two percent of what was sent is the tolerance; the
    // receiving socket's own overflows are counted apart.
    EXPECT_LE(lost - dropped, static_cast<long long>(kDatagrams) / 50) << "datagrams lost beyond the filter's";
    EXPECT_GT(dropped, 0) << "the filter dropped nothing: the path was not lossy";
}

} // namespace
} // namespace Halvrin::Testing::NetPath
