// The state behind System/TestSwitches.h, read by the parts of the stand-in that the
// switches act on. Each query is one relaxed atomic load when no switch is on.
#pragma once

#include "System/TestSwitches.h"

namespace Halvrin::System::Testing::Internal {

// True when the calling allocation of `heap` is to fail (and counts it).
bool ConsumeAllocationFailure(Heap heap);

// True when the calling QueueWorkItem is to be refused (and counts it).
bool ConsumeWorkItemRefusal();

// The cap on bytes that one overlapped stream send completes with; 0 for none.
unsigned int SendCompletionCap();

// Bookkeeping for LiveBlocks and LiveHeapAllocations.
void CountBlock(long delta);
void CountHeapAllocation(long delta);

} // namespace Halvrin::System::Testing::Internal
