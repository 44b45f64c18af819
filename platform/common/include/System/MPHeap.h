// A small-object heap that is fast from many threads: size classes, a cache per
// thread, and a shared depot between the caches.
#pragma once

#include "System/Export.h"

namespace Halvrin::System::MPHeap {

struct _Handle;

// At least `size` bytes, aligned for any object; null when memory is exhausted.
// A null heap is the default heap (the only one there is).
HALVRIN_SYSTEM_API void* Alloc(_Handle* heap, unsigned int size);

// Gives back memory from Alloc, from any thread. Null does nothing.
HALVRIN_SYSTEM_API void Free(_Handle* heap, void* memory);

// Hands the free memory that the calling thread keeps for its next allocations (of
// this heap and SmartHeap alike) back to the shared depot, which gives whole slabs
// back to the system once nothing in them is in use; the C runtime's free pages go
// back to the system too. For a thread that has just freed a great many objects and
// will not allocate as many again soon (it costs a walk of the runtime's heap); pool
// workers give their caches back by themselves when they go idle.
HALVRIN_SYSTEM_API void ReleaseThreadCache();

} // namespace Halvrin::System::MPHeap
