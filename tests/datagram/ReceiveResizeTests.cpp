// The receive completion hands the datagram on in its own block, shrunk to the
// datagram's length. When the block cannot be resized the datagram still goes out,
// whole, in the larger block and with its true length.
#include "Async/DispatchCompletion.h"
#include "DatagramLink/AsyncResultRecv.h"
#include "DatagramTestSupport.h"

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

} // namespace
} // namespace Halvrin::Testing::Datagram
