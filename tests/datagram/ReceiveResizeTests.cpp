// The receive completion hands the datagram on in its own block, shrunk to the
// datagram's length, or for a datagram far smaller than a large receive block copied
// into a block of its own size while the large block is kept for the next receive.
// When the block cannot be resized the datagram still goes out, whole, in the larger
// block and with its true length.
#include "Async/DispatchCompletion.h"
#include "DatagramLink/AsyncResultRecv.h"
#include "DatagramTestSupport.h"
#include "Network/DatagramLinkExtensions.h"

namespace Halvrin::Testing::Datagram {
namespace {

namespace Impl = ::Halvrin::Network::Impl;

using ReceiveResizeTest = DatagramTest;

TEST_F(ReceiveResizeTest, TheDatagramIsDeliveredWholeWhetherOrNotTheBlockShrinks)
{
    const struct {
        const char* name;
        bool resizeFails;
        unsigned int expectedBlockSize;
    } rows[] = {
        { "block shrunk", false, 20 },
        { "block cannot be resized", true, 64 },
    };
    DL::_Handle* link = NewLink();
    Collector collector;
    ASSERT_TRUE(collector.Register(link));
    ASSERT_TRUE(DL::Start(link, 0));
    const std::string content = "0123456789abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJKLMNOPQR";
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        SmartHeap::_Block* block = SmartHeap::Alloc(64);
        std::memcpy(block, content.data(), 64);
        // A second use of the block makes the heap move it to resize it, and the move
        // needs an allocation, which is made to fail.
        SmartHeap::_Block* secondUse = row.resizeFails ? SmartHeap::Copy(block) : nullptr;
        Impl::DatagramLink::DatagramCore& core = CoreOf(link);
        auto* record = new Impl::DatagramLink::AsyncResultRecv(core.GetSocket(), block, &core);
        if (row.resizeFails)
            Switches::FailNextAllocations(Switches::Heap::SmartHeap, 1);
        // As the pool would complete a receive of 20 bytes.
        Impl::DispatchCompletion(0, 20, record->GetOverlapped());
        Switches::FailNextAllocations(Switches::Heap::SmartHeap, 0);
        SmartHeap::Free(secondUse);

        const std::vector<Received> items = collector.Items();
        ASSERT_FALSE(items.empty());
        EXPECT_EQ(items.back().size, 20u);
        EXPECT_EQ(items.back().data, content.substr(0, 20));
        EXPECT_EQ(items.back().blockSize, row.expectedBlockSize);
    }
    DL::DestroyHandle(link);
    EXPECT_EQ(BlocksInUse(), 0);
}

TEST_F(ReceiveResizeTest, ASmallDatagramOfALargeReceiveGetsItsOwnBlockAndTheLargeOneServesTheNextReceive)
{
    constexpr unsigned int Large = 65507;
    DL::_Handle* link = NewLink();
    Collector collector;
    ASSERT_TRUE(collector.Register(link));
    ASSERT_TRUE(DL::StartOnAnyPort(link));
    const unsigned short port = DL::GetLocalPort(link);
    PlainPeer peer;
    for (int round = 1; round <= 3; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(DL::Recv(link, Large));
        ASSERT_TRUE(peer.SendTo(port, "small " + std::to_string(round)));
        ASSERT_TRUE(collector.signal.WaitFor(round));
        const Received item = collector.Items().back();
        EXPECT_EQ(item.data, "small " + std::to_string(round));
        EXPECT_EQ(item.blockSize, item.size);
        // Once the callback's block is gone, what is left is the one receive block kept
        // for the next receive, which takes it.
        EXPECT_TRUE(Eventually([&] { return BlocksInUse() == 1; }));
    }
    // A receive of another size frees the kept block and takes one of its own.
    ASSERT_TRUE(DL::Recv(link, 100));
    EXPECT_EQ(BlocksInUse(), 1);
    ASSERT_TRUE(DL::Stop(link));
    EXPECT_EQ(BlocksInUse(), 0);
    // Stop frees a kept block too.
    ASSERT_TRUE(DL::StartOnAnyPort(link));
    ASSERT_TRUE(DL::Recv(link, Large));
    ASSERT_TRUE(peer.SendTo(DL::GetLocalPort(link), "kept"));
    ASSERT_TRUE(collector.signal.WaitFor(4));
    EXPECT_TRUE(Eventually([&] { return BlocksInUse() == 1; }));
    DL::DestroyHandle(link);
    EXPECT_EQ(BlocksInUse(), 0);
}

} // namespace
} // namespace Halvrin::Testing::Datagram
