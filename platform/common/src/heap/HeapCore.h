// The allocator under MPHeap, SmartHeap and Stream: size classes with a cache per
// thread, malloc for what is larger. No test switch and no live counter act here; the
// public heaps add those, each for its own kind of allocation.
#pragma once

#include <cstddef>

namespace Halvrin::System::HeapCore {

// At least `size` bytes, 16-byte aligned; null when memory is exhausted.
void* Allocate(std::size_t size);

// Gives back memory from Allocate, from any thread; the slot joins the calling
// thread's cache. Not null.
void Release(void* memory);

// How many bytes an allocation of `size` really provides, so that a caller that can
// use more (a block's capacity, a stream's chunk) asks for exactly that much.
std::size_t UsableSize(std::size_t size);

// Whether the calling thread's cache holds free slots, and giving them all back to the
// depot (the cache stays in use). A thread that goes idle gives its cache back, so that
// the slabs its slots belong to can become empty and go back to the system.
bool ThreadCacheHoldsSlots();
void ReleaseThreadCache();

// ReleaseThreadCache, then every empty slab (the one each class keeps for its next
// growth too) and the C runtime's free pages (large allocations given back among
// them) back to the system. Costs a walk of the runtime's heap: for rare moments,
// such as after a great many objects were freed.
void ReleaseFreeMemory();

} // namespace Halvrin::System::HeapCore
