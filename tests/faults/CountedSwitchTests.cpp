// The counted switches that the fault injection relies on: exactly the nth call from
// now fails, whichever thread makes it, and every call is counted. If they miscounted,
// the injection would silently test other calls than it reports.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "System/MPHeap.h"
#include "System/SmartHeap.h"
#include "System/TestSwitches.h"
#include "System/ThreadPool.h"
#include "TestSupport.h"

namespace Halvrin::Testing::Faults {
namespace {

namespace Switches = ::Halvrin::System::Testing;
namespace MPHeap = ::Halvrin::System::MPHeap;
namespace SmartHeap = ::Halvrin::System::SmartHeap;
namespace ThreadPool = ::Halvrin::System::Threading::ThreadPool;
using Switches::Heap;

// One allocation of `heap` and its release; whether it succeeded.
bool AllocateOnce(Heap heap)
{
    // Both branches release before they report, so a successful call leaves nothing allocated and
    // a test can repeat it freely. When the injected failure strikes, the release is still
    // reached, with a null pointer.
    if (heap == Heap::MPHeap) {
        void* memory = MPHeap::Alloc(nullptr, 64);
        MPHeap::Free(nullptr, memory);
        return memory != nullptr;
    }
    SmartHeap::_Block* block = SmartHeap::Alloc(64);
    SmartHeap::Free(block);
    return block != nullptr;
}

// The switches are reached without any handle and hold their state between calls, so one left
// armed would fail allocations in a later test. TearDown also runs when an ASSERT has left the
// test body early, which a reset at the end of the body would not.
class CountedAllocations : public ::testing::TestWithParam<Heap> {
protected:
    void SetUp() override { Switches::ResetAll(); }
    void TearDown() override { Switches::ResetAll(); }
};

TEST_P(CountedAllocations, OnlyTheNthFromNowFails)
{
    const Heap heap = GetParam();
    AllocateOnce(heap); // made before arming: not counted
    // Arming starts the count at zero: of the five calls below, 1 and 2 succeed, 3 fails, and 4
    // and 5 succeed again because the switch fires once.
    Switches::FailAllocationAt(heap, 3);
    std::vector<bool> results;
    for (int i = 0; i < 5; ++i)
        results.push_back(AllocateOnce(heap));
    EXPECT_EQ(results, (std::vector<bool> { true, true, false, true, true }));
    // The failed call is counted like the others: four successes and one failure make 5.
    EXPECT_EQ(Switches::AllocationsSinceMark(heap), 5u);
    EXPECT_TRUE(Switches::AllocationFailureHappened(heap));
}

TEST_P(CountedAllocations, CountsEveryThreadAndFailsWhicheverReachesTheNth)
{
    const Heap heap = GetParam();
    Switches::FailAllocationAt(heap, 4);
    // These use up numbers 1 to 3 on this thread. They are asserted because the check on the other
    // thread means nothing unless its call is the fourth.
    ASSERT_TRUE(AllocateOnce(heap));
    ASSERT_TRUE(AllocateOnce(heap));
    ASSERT_TRUE(AllocateOnce(heap));
    bool otherThreadGotMemory = true;
    std::thread other([&] { otherThreadGotMemory = AllocateOnce(heap); });
    // Joining before the result is read keeps the plain bool free of a data race and fixes the
    // order, so the allocation after it is number 5.
    other.join();
    EXPECT_FALSE(otherThreadGotMemory);
    EXPECT_TRUE(AllocateOnce(heap));
    EXPECT_EQ(Switches::AllocationsSinceMark(heap), 5u);
}

TEST_P(CountedAllocations, AMarkCountsWithoutFailingAndLeavesTheOtherHeapAlone)
{
    const Heap heap = GetParam();
    // With the suite run for both heaps, each one is once the marked heap and once the bystander.
    const Heap other = heap == Heap::MPHeap ? Heap::SmartHeap : Heap::MPHeap;
    Switches::MarkAllocations(heap);
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(AllocateOnce(heap));
    // Only the first heap was marked, so this call must show up in neither count.
    EXPECT_TRUE(AllocateOnce(other));
    EXPECT_EQ(Switches::AllocationsSinceMark(heap), 3u);
    EXPECT_EQ(Switches::AllocationsSinceMark(other), 0u);
    EXPECT_FALSE(Switches::AllocationFailureHappened(heap));
}

TEST_P(CountedAllocations, TheOlderSwitchesStillWorkAndTheirFailuresAreCounted)
{
    const Heap heap = GetParam();
    Switches::MarkAllocations(heap);
    Switches::FailNextAllocations(heap, 1);
    EXPECT_FALSE(AllocateOnce(heap));
    EXPECT_TRUE(AllocateOnce(heap));
    EXPECT_EQ(Switches::AllocationsSinceMark(heap), 2u);
}

TEST_P(CountedAllocations, ResetAllDisarmsAndStopsCounting)
{
    const Heap heap = GetParam();
    // With 1 the very next allocation would fail, so its success below proves that the reset
    // disarmed the switch.
    Switches::FailAllocationAt(heap, 1);
    Switches::ResetAll();
    EXPECT_TRUE(AllocateOnce(heap));
    EXPECT_EQ(Switches::AllocationsSinceMark(heap), 0u);
    EXPECT_FALSE(Switches::AllocationFailureHappened(heap));
}

INSTANTIATE_TEST_SUITE_P(Heaps, CountedAllocations, ::testing::Values(Heap::MPHeap, Heap::SmartHeap),
    [](const ::testing::TestParamInfo<Heap>& info) { return info.param == Heap::MPHeap ? "MPHeap" : "SmartHeap"; });

struct WorkItemRun {
    Signal ran;
    // Indexed by the work item's first argument. Atomic because two pool threads may run items at
    // the same time.
    std::atomic<int> runs[3] = {};
};

void CountRun(unsigned int index, unsigned int, void* context)
{
    auto* run = static_cast<WorkItemRun*>(context);
    // Counted before the notification, so a test woken by the signal finds the run already
    // recorded.
    ++run->runs[index];
    run->ran.Notify();
}

TEST(CountedWorkItems, OnlyTheNthFromNowIsRefusedAndItNeverRuns)
{
    Switches::ResetAll();
    ThreadPool::_Handle* pool = ThreadPool::CreateHandle(2);
    ASSERT_NE(pool, nullptr);
    WorkItemRun run;
    Switches::RefuseWorkItemAt(2);
    std::vector<bool> queued;
    // Here i is 0, 1, 2 while the switch counts from 1, so the refused second call is the item
    // with index 1.
    for (unsigned int i = 0; i < 3; ++i)
        queued.push_back(ThreadPool::QueueWorkItem(pool, CountRun, i, 0, &run));
    EXPECT_EQ(queued, (std::vector<bool> { true, false, true }));
    EXPECT_EQ(Switches::WorkItemsSinceMark(), 3u);
    EXPECT_TRUE(Switches::WorkItemRefusalHappened());
    EXPECT_TRUE(run.ran.WaitFor(2));
    // Destroying the pool runs whatever is still queued: nothing more may turn up.
    ThreadPool::DestroyHandle(pool);
    EXPECT_EQ(run.runs[0], 1);
    EXPECT_EQ(run.runs[1], 0);
    EXPECT_EQ(run.runs[2], 1);
    Switches::ResetAll();
}

TEST(CountedWorkItems, TheCountGoesOnAcrossThreadsAndAlongsideTheOlderSwitch)
{
    Switches::ResetAll();
    ThreadPool::_Handle* pool = ThreadPool::CreateHandle(1);
    ASSERT_NE(pool, nullptr);
    WorkItemRun run;
    Switches::MarkWorkItems();
    Switches::RefuseNextWorkItems(1);
    EXPECT_FALSE(ThreadPool::QueueWorkItem(pool, CountRun, 0, 0, &run));
    bool queuedFromOtherThread = false;
    std::thread other([&] { queuedFromOtherThread = ThreadPool::QueueWorkItem(pool, CountRun, 1, 0, &run); });
    other.join();
    EXPECT_TRUE(queuedFromOtherThread);
    EXPECT_EQ(Switches::WorkItemsSinceMark(), 2u);
    EXPECT_FALSE(Switches::WorkItemRefusalHappened());
    // One notification is enough, as the refused item 0 never runs. The pool is then destroyed
    // while the run record it points to is still in scope.
    EXPECT_TRUE(run.ran.WaitFor(1));
    ThreadPool::DestroyHandle(pool);
    Switches::ResetAll();
}

} // namespace
} // namespace Halvrin::Testing::Faults
