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

} // namespace Halvrin::System::HeapCore
