// Memory from the C runtime at an alignment the heaps need (16 bytes for their
// headers): C's aligned_alloc. Memory from AllocateAligned goes back through
// FreeAligned only. Slabs come straight from the system in whole pages, so that an
// empty one given back leaves the resident set at once instead of staying in the C
// runtime's free lists.
#pragma once

#include <cstddef>
#include <cstdlib>

#include <malloc.h>
#include <sys/mman.h>

namespace Halvrin::System::HeapCore {

// `alignment` is a power of two; null when memory is exhausted.
inline void* AllocateAligned(std::size_t alignment, std::size_t bytes)
{
    // aligned_alloc wants a size that is a multiple of the alignment.
    return std::aligned_alloc(alignment, (bytes + alignment - 1) / alignment * alignment);
}

inline void FreeAligned(void* memory)
{
    std::free(memory);
}

// `bytes` (a multiple of the page size) of zeroed memory aligned to a page; null when
// memory is exhausted. Goes back through FreeSlab with the same size only.
inline void* AllocateSlab(std::size_t bytes)
{
    void* memory = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return memory == MAP_FAILED ? nullptr : memory;
}

inline void FreeSlab(void* memory, std::size_t bytes)
{
    ::munmap(memory, bytes);
}

// Has the C runtime give the free pages it keeps (large allocations given back among
// them) back to the system. It walks the runtime's whole heap: for rare moments only.
inline void TrimRuntime()
{
    ::malloc_trim(0);
}

} // namespace Halvrin::System::HeapCore
