// Sending and receiving: the argument checks of the three Send forms, what goes out on
// the wire, the receives that deliver nothing, and many receives outstanding at once.
#include <thread>

#include "DatagramTestSupport.h"

namespace Halvrin::Testing::Datagram {
namespace {

class SendRecvTest : public DatagramTest {
protected:
    void SetUp() override
    {
        DatagramTest::SetUp();
        link = NewLink();
        ASSERT_TRUE(collector.Register(link));
        ASSERT_TRUE(DL::Start(link, 0));
    }

    void TearDown() override
    {
        DL::DestroyHandle(link);
        EXPECT_EQ(BlocksInUse(), 0);
        DatagramTest::TearDown();
    }

    // The link's port, which an unbound socket gets from its first send.
    unsigned short BindLinkBySending() { return PortFromFirstSend(link); }

    DL::_Handle* link = nullptr;
    Collector collector;
};

SmartHeap::_Block* BlockOf(const std::string& text)
{
    SmartHeap::_Block* block = SmartHeap::Alloc(static_cast<unsigned int>(text.size()));
    std::memcpy(block, text.data(), text.size());
    return block;
}

TEST_F(SendRecvTest, SendRefusesMissingOrShortArguments)
{
    const LoopbackEndpoint to(9);
    SmartHeap::_Block* ten = BlockOf("0123456789");
    SmartHeap::_Block* empty = SmartHeap::Alloc(0);
    const struct {
        const char* name;
        std::function<bool()> send;
    } rows[] = {
        { "data: null endpoint", [&] { return DL::Send(link, nullptr, "x", 1); } },
        { "data: null data", [&] { return DL::Send(link, to.Get(), static_cast<const void*>(nullptr), 1); } },
        { "data: size 0", [&] { return DL::Send(link, to.Get(), "x", 0); } },
        { "block: null endpoint", [&] { return DL::Send(link, nullptr, ten); } },
        { "block: null block", [&] { return DL::Send(link, to.Get(), static_cast<SmartHeap::_Block*>(nullptr)); } },
        { "block: empty block", [&] { return DL::Send(link, to.Get(), empty); } },
        { "sized: null endpoint", [&] { return DL::Send(link, nullptr, ten, 4u); } },
        { "sized: null block", [&] { return DL::Send(link, to.Get(), static_cast<SmartHeap::_Block*>(nullptr), 4u); } },
        { "sized: size 0", [&] { return DL::Send(link, to.Get(), ten, 0u); } },
        { "sized: block smaller than size", [&] { return DL::Send(link, to.Get(), ten, 11u); } },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Diagnostics::SetLastError(ErrorCode::NotReady);
        EXPECT_FALSE(row.send());
        EXPECT_EQ(Diagnostics::GetLastError(), ErrorCode::InvalidArgument);
    }
    SmartHeap::Free(ten);
    SmartHeap::Free(empty);
}

// Each block form sends exactly the bytes it names, as one datagram, and leaves the
// caller's block with the caller: it may be freed at once after the call.
TEST_F(SendRecvTest, BlockFormsSendTheirBytesAsOneDatagram)
{
    PlainPeer peer;
    const LoopbackEndpoint to(peer.Port());
    const struct {
        const char* name;
        unsigned int size; // 0: the whole block
        std::string expected;
    } rows[] = {
        { "whole block", 0, "0123456789" },
        { "size equal to the block", 10, "0123456789" },
        { "leading part", 4, "0123" },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        SmartHeap::_Block* block = BlockOf("0123456789");
        const bool sent = row.size == 0 ? DL::Send(link, to.Get(), block) : DL::Send(link, to.Get(), block, row.size);
        EXPECT_TRUE(sent);
        EXPECT_EQ(Diagnostics::GetLastError(), ErrorCode::Success);
        SmartHeap::Free(block);
        std::string got;
        unsigned short from = 0;
        ASSERT_TRUE(peer.Receive(got, from));
        EXPECT_EQ(got, row.expected);
    }
}

TEST_F(SendRecvTest, DataFormReportsOutOfMemoryWhenItCannotCopy)
{
    const LoopbackEndpoint to(9);
    Switches::FailNextAllocations(Switches::Heap::SmartHeap, 1);
    EXPECT_FALSE(DL::Send(link, to.Get(), "x", 1));
    EXPECT_EQ(Diagnostics::GetLastError(), ErrorCode::OutOfMemory);
}

// A send that the socket refuses at once still ends its record on a pool thread, with
// the record's reference to the block.
TEST_F(SendRecvTest, ASendTheSocketRefusesFailsAndReleasesItsRecord)
{
    // An IPv4 socket cannot send to an address of another family.
    EP::_Handle* foreign = EP::CreateHandle("127.0.0.1", 9, ::Halvrin::Network::IP::Version::IPv6);
    SmartHeap::_Block* block = BlockOf("refused");
    EXPECT_FALSE(DL::Send(link, foreign, block));
    EXPECT_EQ(Diagnostics::GetLastError(), ErrorCode::Failed);
    EXPECT_FALSE(DL::Send(link, foreign, "refused", 7));
    EXPECT_EQ(Diagnostics::GetLastError(), ErrorCode::Failed);
    SmartHeap::Free(block);
    EXPECT_TRUE(Eventually([&] { return BlocksInUse() == 0; }));
    // The pool may refuse the record too; the link then ends it at once.
    Switches::RefuseNextWorkItems(1);
    EXPECT_FALSE(DL::Send(link, foreign, "refused", 7));
    EXPECT_EQ(Diagnostics::GetLastError(), ErrorCode::Failed);
    EXPECT_EQ(BlocksInUse(), 0);
    EP::DestroyHandle(foreign);
}

TEST_F(SendRecvTest, RecvRefusesSizeZeroAndReportsOutOfMemory)
{
    EXPECT_FALSE(DL::Recv(link, 0));
    EXPECT_EQ(Diagnostics::GetLastError(), ErrorCode::InvalidArgument);
    Switches::FailNextAllocations(Switches::Heap::SmartHeap, 1);
    EXPECT_FALSE(DL::Recv(link, 64));
    EXPECT_EQ(Diagnostics::GetLastError(), ErrorCode::OutOfMemory);
    EXPECT_EQ(BlocksInUse(), 0);
}

// The record that cannot be allocated throws out of Recv; its block is not lost and
// the link's count of operations is not thrown off (Stop still returns).
TEST_F(SendRecvTest, ARecordThatCannotBeAllocatedThrowsAndLeavesNothingBehind)
{
    Switches::FailNextAllocations(Switches::Heap::MPHeap, 1);
    EXPECT_THROW(DL::Recv(link, 64), std::bad_alloc);
    EXPECT_EQ(BlocksInUse(), 0);
    const LoopbackEndpoint to(9);
    Switches::FailNextAllocations(Switches::Heap::MPHeap, 1);
    EXPECT_THROW(DL::Send(link, to.Get(), "x", 1), std::bad_alloc);
    EXPECT_EQ(BlocksInUse(), 0);
    ASSERT_TRUE(DL::Recv(link, 64));
    EXPECT_TRUE(DL::Stop(link));
    EXPECT_EQ(BlocksInUse(), 0);
}

// A datagram of length 0 completes its receive with 0 bytes and reaches nobody; the
// datagram after it is delivered as usual.
TEST_F(SendRecvTest, ADatagramOfLengthZeroIsNeverDelivered)
{
    const unsigned short port = BindLinkBySending();
    ASSERT_TRUE(DL::Recv(link, 64));
    ASSERT_TRUE(DL::Recv(link, 64));
    PlainPeer peer;
    ASSERT_TRUE(peer.SendTo(port, ""));
    ASSERT_TRUE(peer.SendTo(port, "after"));
    ASSERT_TRUE(collector.signal.WaitFor(1));
    // Both receives have completed once the one with data has and the blocks are back.
    ASSERT_TRUE(Eventually([&] { return BlocksInUse() == 0; }));
    const std::vector<Received> items = collector.Items();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].data, "after");
}

TEST_F(SendRecvTest, ADatagramLongerThanTheReceiveArrivesCutToItsSize)
{
    const unsigned short port = BindLinkBySending();
    ASSERT_TRUE(DL::Recv(link, 4));
    PlainPeer peer;
    ASSERT_TRUE(peer.SendTo(port, "truncated"));
    ASSERT_TRUE(collector.signal.WaitFor(1));
    const Received item = collector.Items().at(0);
    EXPECT_EQ(item.data, "trun");
    EXPECT_EQ(item.size, 4u);
}

// Without a callback the link still completes every receive, dropping the data.
TEST_F(SendRecvTest, ALinkWithoutCallbackStillCompletesItsReceives)
{
    DL::ReceivedCallback none = nullptr;
    ASSERT_TRUE(DL::SetOnReceived(link, none, nullptr));
    const unsigned short port = BindLinkBySending();
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(DL::Recv(link, 64));
    EXPECT_EQ(BlocksInUse(), 3);
    PlainPeer peer;
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(peer.SendTo(port, "dropped"));
    EXPECT_TRUE(Eventually([&] { return BlocksInUse() == 0; })) << "the receives did not complete";
    EXPECT_EQ(collector.signal.Count(), 0);
}

// Receives posted from several threads at once, answered by several senders: every
// datagram arrives once, whole, with its own sender.
TEST_F(SendRecvTest, ManyReceivesFromSeveralThreadsGetEveryDatagramIntact)
{
    constexpr int threads = 4;
    constexpr int perThread = 16;
    constexpr int total = threads * perThread;
    const unsigned short port = BindLinkBySending();

    std::vector<std::thread> posters;
    std::atomic<int> posted { 0 };
    for (int t = 0; t < threads; ++t)
        posters.emplace_back([&] {
            for (int i = 0; i < perThread; ++i)
                if (DL::Recv(link, 2048))
                    posted.fetch_add(1);
        });
    for (std::thread& poster : posters)
        poster.join();
    ASSERT_EQ(posted.load(), total);

    // Datagram i carries its number and a pattern of a length that depends on it.
    auto payloadOf = [](int i) {
        std::string payload = std::to_string(i) + ":";
        for (int k = 0; k < 100 + i * 13; ++k)
            payload.push_back(static_cast<char>('a' + (i + k) % 26));
        return payload;
    };
    PlainPeer senders[2];
    for (int i = 0; i < total; ++i)
        ASSERT_TRUE(senders[i % 2].SendTo(port, payloadOf(i)));
    ASSERT_TRUE(collector.signal.WaitFor(total)) << collector.signal.Count() << " of " << total << " arrived";

    std::vector<int> seen(total, 0);
    for (const Received& item : collector.Items()) {
        const int i = std::stoi(item.data.substr(0, item.data.find(':')));
        ASSERT_GE(i, 0);
        ASSERT_LT(i, total);
        ++seen[static_cast<std::size_t>(i)];
        EXPECT_EQ(item.data, payloadOf(i));
        EXPECT_EQ(item.size, item.data.size());
        EXPECT_EQ(item.senderPort, senders[i % 2].Port());
    }
    for (int i = 0; i < total; ++i)
        EXPECT_EQ(seen[static_cast<std::size_t>(i)], 1) << "datagram " << i;
}

// The callback is read when the datagram is delivered, and keeps receiving when it
// posts the next receive itself.
TEST_F(SendRecvTest, ACallbackThatPostsAgainKeepsReceiving)
{
    const unsigned short port = BindLinkBySending();
    collector.then = [](DL::_Handle* self, const Received&) { DL::Recv(self, 64); };
    ASSERT_TRUE(DL::Recv(link, 64));
    PlainPeer peer;
    for (int i = 0; i < 10; ++i) {
        ASSERT_TRUE(peer.SendTo(port, "n" + std::to_string(i)));
        ASSERT_TRUE(collector.signal.WaitFor(i + 1));
    }
    EXPECT_EQ(collector.Items().back().data, "n9");
}

// A link that answers each datagram from the received callback and posts its next
// receive there uses the records of its earlier receives and sends again, also with
// several datagrams in flight: over many rounds the records allocated stay a fixed
// few instead of two per datagram.
TEST_F(SendRecvTest, SteadyEchoesAllocateNoRecordPerDatagram)
{
    const unsigned short port = BindLinkBySending();
    DL::ReceivedCallback echo
        = [](DL::_Handle* self, EP::_Handle* sender, SmartHeap::_Block* block, unsigned int size, void*) {
              DL::Send(self, sender, block, size);
              DL::Recv(self, 64);
          };
    ASSERT_TRUE(DL::SetOnReceived(link, echo, nullptr));
    ASSERT_TRUE(DL::Recv(link, 64));
    PlainPeer peer;
    constexpr int inFlight = 4;
    const auto burst = [&](int round) {
        for (int i = 0; i < inFlight; ++i) {
            if (!peer.SendTo(port, "r" + std::to_string(round) + "-" + std::to_string(i)))
                return false;
        }
        for (int i = 0; i < inFlight; ++i) {
            std::string data;
            unsigned short from = 0;
            if (!peer.Receive(data, from) || data != "r" + std::to_string(round) + "-" + std::to_string(i))
                return false;
        }
        return true;
    };
    // The first rounds build the records that the later ones use again.
    ASSERT_TRUE(burst(0));
    ASSERT_TRUE(burst(1));
    constexpr int rounds = 32;
    Switches::MarkAllocations(Switches::Heap::MPHeap);
    for (int round = 2; round < rounds + 2; ++round)
        ASSERT_TRUE(burst(round)) << "round " << round;
    EXPECT_LT(Switches::AllocationsSinceMark(Switches::Heap::MPHeap), static_cast<unsigned long>(rounds / 4));
}

} // namespace
} // namespace Halvrin::Testing::Datagram
