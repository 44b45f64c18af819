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

// Every overlapped stream send completes with at most `bytes` bytes written (0: no cap).
HALVRIN_SYSTEM_API void SetSendCompletionCap(unsigned int bytes);

// Blocks of SmartHeap and allocations of MPHeap alive right now, for leak checks.
HALVRIN_SYSTEM_API long LiveBlocks();
HALVRIN_SYSTEM_API long LiveHeapAllocations();

// Switches every test switch off.
HALVRIN_SYSTEM_API void ResetAll();

} // namespace Halvrin::System::Testing
