// Memory from the C runtime at an alignment the heaps need (16 bytes for their
// headers, a cache line for slabs): C's aligned_alloc. Memory from AllocateAligned
// goes back through FreeAligned only.
#pragma once

#include <cstddef>
#include <cstdlib>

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

} // namespace Halvrin::System::HeapCore
