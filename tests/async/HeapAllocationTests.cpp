// Operation records and the library's containers take their memory from the default
// MPHeap, and give the installed new-handler its chance when the heap is exhausted.
#include <new>

#include <gtest/gtest.h>

#include "AsyncTestSupport.h"
#include "System/MPHeapAllocator.h"
#include "System/TestSwitches.h"

namespace Halvrin::Network::AsyncTests {
namespace {

namespace Testing = System::Testing;

// Arms allocation failures on the default MPHeap and watches how records and MPHeapVector respond.
// With no new-handler the failure comes out as std::bad_alloc; with one, the allocation calls it
// and tries again until it succeeds. The count sits at namespace level because
// std::set_new_handler takes a plain function pointer, and SetUp clears it for each test.
int handlerCalls = 0;
void CountingHandler()
{
    ++handlerCalls;
}

class HeapAllocation : public testing::Test {
protected:
    void SetUp() override { handlerCalls = 0; }
    void TearDown() override
    {
        // The new-handler is process-wide, so it must be removed before other tests allocate.
        std::set_new_handler(nullptr);
        Testing::ResetAll();
    }
};

TEST_F(HeapAllocation, RecordLivesOnTheMPHeap)
{
    ProbeReport report;
    const long before = Testing::LiveHeapAllocations();
    auto* record = new ProbeResult(Sockets::SOCKET { 1 }, report);
    EXPECT_EQ(Testing::LiveHeapAllocations(), before + 1);
    delete record;
    EXPECT_EQ(Testing::LiveHeapAllocations(), before);
}

TEST_F(HeapAllocation, ExhaustedHeapWithoutHandlerThrowsBadAlloc)
{
    ProbeReport report;
    std::set_new_handler(nullptr);
    Testing::FailNextAllocations(Testing::Heap::MPHeap, 1);
    EXPECT_THROW(new ProbeResult(Sockets::SOCKET { 1 }, report), std::bad_alloc);
    // The failed record used up the first armed failure, so the vector needs its own.
    Testing::FailNextAllocations(Testing::Heap::MPHeap, 1);
    Impl::MPHeapVector<int> values;
    EXPECT_THROW(values.push_back(1), std::bad_alloc);
    EXPECT_TRUE(values.empty());
}

TEST_F(HeapAllocation, ExhaustedHeapRetriesAfterTheNewHandler)
{
    ProbeReport report;
    std::set_new_handler(&CountingHandler);
    // Attempts one and two fail and call the handler once each; the third succeeds, giving two
    // calls.
    Testing::FailNextAllocations(Testing::Heap::MPHeap, 2);
    auto* record = new ProbeResult(Sockets::SOCKET { 1 }, report);
    EXPECT_EQ(handlerCalls, 2);
    delete record;

    handlerCalls = 0;
    Testing::FailNextAllocations(Testing::Heap::MPHeap, 1);
    Impl::MPHeapVector<int> values;
    values.push_back(7);
    EXPECT_EQ(handlerCalls, 1);
    EXPECT_EQ(values.front(), 7);
}

} // namespace
} // namespace Halvrin::Network::AsyncTests
