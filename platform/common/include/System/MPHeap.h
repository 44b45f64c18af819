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

} // namespace Halvrin::System::MPHeap
