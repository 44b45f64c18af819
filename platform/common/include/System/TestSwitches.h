// Test-only switches of the stand-in. They let a test drive the out-of-memory,
// refused-queue and partial-send paths on purpose. Not part of the application surface.
#pragma once

#include "System/Export.h"

namespace Halvrin::System::Testing {

enum class Heap { MPHeap, SmartHeap };

// The next `count` allocations of `heap` made by the calling thread fail (return
// null). 0 switches the failures off again.
HALVRIN_SYSTEM_API void FailNextAllocations(Heap heap, unsigned int count);

// The same for allocations made by any thread (pool workers, listening threads).
HALVRIN_SYSTEM_API void FailNextAllocationsOnAnyThread(Heap heap, unsigned int count);

// The next `count` calls of ThreadPool::QueueWorkItem, from any thread, return false.
HALVRIN_SYSTEM_API void RefuseNextWorkItems(unsigned int count);

// Counted injection, for tests that fail every allocation or work item of a run in turn.
// Allocations are counted per heap, on every thread, in the order in which they reach
// the heap; an allocation is counted whether or not a switch makes it fail. While no
// mark is set and no failure is armed, nothing is counted. Set a mark or arm a failure
// while no other thread allocates (between two runs of a scenario): a call that races
// with the arming may be counted in either run.

// Starts counting the allocations of `heap` from 0, on every thread.
HALVRIN_SYSTEM_API void MarkAllocations(Heap heap);

// Allocations of `heap` counted since its mark (0 when it has none).
HALVRIN_SYSTEM_API unsigned long AllocationsSinceMark(Heap heap);

// Exactly the `nth` allocation of `heap` from now, made by whichever thread, fails
// (1 is the next one); the others go through. Sets a mark as MarkAllocations does, so
// that AllocationsSinceMark tells whether the failure was reached. 0 disarms it.
HALVRIN_SYSTEM_API void FailAllocationAt(Heap heap, unsigned long nth);

// Whether the failure armed by FailAllocationAt has happened.
HALVRIN_SYSTEM_API bool AllocationFailureHappened(Heap heap);

// The same for the calls of ThreadPool::QueueWorkItem, from any thread: every call is
// counted, refused or not.
HALVRIN_SYSTEM_API void MarkWorkItems();
HALVRIN_SYSTEM_API unsigned long WorkItemsSinceMark();
HALVRIN_SYSTEM_API void RefuseWorkItemAt(unsigned long nth);
HALVRIN_SYSTEM_API bool WorkItemRefusalHappened();

// Every overlapped stream send completes with at most `bytes` bytes written (0: no cap).
HALVRIN_SYSTEM_API void SetSendCompletionCap(unsigned int bytes);

// Blocks of SmartHeap and allocations of MPHeap alive right now, for leak checks.
HALVRIN_SYSTEM_API long LiveBlocks();
HALVRIN_SYSTEM_API long LiveHeapAllocations();

// Bytes of slabs that the small-object heaps hold from the system right now; 0 in a
// build whose heaps hand every allocation to malloc (under the sanitizers).
HALVRIN_SYSTEM_API long long HeapSlabBytes();

// Switches every test switch off.
HALVRIN_SYSTEM_API void ResetAll();

} // namespace Halvrin::System::Testing
