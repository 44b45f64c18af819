// Memory from the C runtime at an alignment the heaps need (16 bytes for their
// headers, a cache line for slabs): the Windows runtime has no aligned_alloc, and its
// malloc aligns to 8 bytes in a 32-bit process, so _aligned_malloc. Memory from
// AllocateAligned goes back through FreeAligned only.
#pragma once

#include <cstddef>
#include <malloc.h>

namespace Halvrin::System::HeapCore {

// `alignment` is a power of two; null when memory is exhausted.
inline void* AllocateAligned(std::size_t alignment, std::size_t bytes)
{
    return ::_aligned_malloc(bytes, alignment);
}

inline void FreeAligned(void* memory)
{
    ::_aligned_free(memory);
}

// `bytes` (a multiple of the page size) for a slab, aligned to a cache line; null when
// memory is exhausted. Goes back through FreeSlab with the same size only. The
// runtime's heap gives large free blocks back to the system itself.
inline void* AllocateSlab(std::size_t bytes)
{
    return ::_aligned_malloc(bytes, 64);
}

inline void FreeSlab(void* memory, std::size_t)
{
    ::_aligned_free(memory);
}

// The runtime's heap gives large free blocks back by itself.
inline void TrimRuntime() { }

} // namespace Halvrin::System::HeapCore
