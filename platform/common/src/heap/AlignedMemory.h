// Memory from the C runtime at an alignment the heaps need (16 bytes for their
// headers, a cache line for slabs), on both platforms: C's aligned_alloc where the
// runtime has it, the Windows runtime's _aligned_malloc where it does not (its malloc
// aligns to 8 bytes in a 32-bit process). Memory from AllocateAligned goes back
// through FreeAligned only.
#pragma once

#include <cstddef>
#include <cstdlib>
#if defined(_WIN32)
#include <malloc.h>
#endif

namespace Halvrin::System::HeapCore {

// `alignment` is a power of two; null when memory is exhausted.
inline void* AllocateAligned(std::size_t alignment, std::size_t bytes)
{
#if defined(_WIN32)
    return ::_aligned_malloc(bytes, alignment);
#else
    // aligned_alloc wants a size that is a multiple of the alignment.
    return std::aligned_alloc(alignment, (bytes + alignment - 1) / alignment * alignment);
#endif
}

inline void FreeAligned(void* memory)
{
#if defined(_WIN32)
    ::_aligned_free(memory);
#else
    std::free(memory);
#endif
}

} // namespace Halvrin::System::HeapCore
