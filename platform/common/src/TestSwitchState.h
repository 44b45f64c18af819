// The state behind System/TestSwitches.h, read by the parts of the stand-in that the
// switches act on. While no allocation or work-item switch is armed, a query is one
// relaxed load of a flag that is false, inlined at the caller; the live counters are
// written by each thread on a slot of its own, so no cache line is shared meanwhile.
#pragma once

#include <atomic>

#include "System/TestSwitches.h"

namespace Halvrin::System::Testing::Internal {

// Set by every switch that can fail an allocation or count allocations (of either
// heap), cleared by ResetAll only; the switches' own state decides once it is set.
extern std::atomic<bool> allocationSwitchesArmed;
// The same for the switches that refuse or count work items.
extern std::atomic<bool> workItemSwitchesArmed;

bool ConsumeAllocationFailureArmed(Heap heap);
bool ConsumeWorkItemRefusalArmed();

// True when the calling allocation of `heap` is to fail (and counts it).
inline bool ConsumeAllocationFailure(Heap heap)
{
    if (!allocationSwitchesArmed.load(std::memory_order_relaxed)) [[likely]]
        return false;
    return ConsumeAllocationFailureArmed(heap);
}

// True when the calling QueueWorkItem is to be refused (and counts it).
inline bool ConsumeWorkItemRefusal()
{
    if (!workItemSwitchesArmed.load(std::memory_order_relaxed)) [[likely]]
        return false;
    return ConsumeWorkItemRefusalArmed();
}

// The cap on bytes that one overlapped stream send completes with; 0 for none.
unsigned int SendCompletionCap();

// Bookkeeping for LiveBlocks and LiveHeapAllocations.
void CountBlock(long delta);
void CountHeapAllocation(long delta);

} // namespace Halvrin::System::Testing::Internal
