// A standard allocator on the default MPHeap, for the library's containers and
// strings, so that their storage comes from the same many-thread heap as the small
// objects and the operation records.
#pragma once

#include <cstddef>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include "System/Imports.h"

namespace Halvrin::Network::Impl {

// Memory from the default MPHeap, with the new-handler loop of SmallObject.
inline void* AllocateFromMPHeap(std::size_t size) { return TL::AllocateSmall(size); }

inline void FreeToMPHeap(void* memory) noexcept
{
    MPHeap::Free(nullptr, memory);
}

template <class T> class MPHeapAllocator {
public:
    using value_type = T;

    MPHeapAllocator() noexcept = default;
    template <class U> MPHeapAllocator(const MPHeapAllocator<U>&) noexcept { }

    T* allocate(std::size_t count)
    {
        if (count > std::numeric_limits<std::size_t>::max() / sizeof(T))
            throw std::bad_array_new_length();
        return static_cast<T*>(AllocateFromMPHeap(count * sizeof(T)));
    }

    void deallocate(T* memory, std::size_t) noexcept { FreeToMPHeap(memory); }

    // There is one default heap: memory from any instance may go back through any other.
    template <class U> bool operator==(const MPHeapAllocator<U>&) const noexcept { return true; }
};

using MPHeapString = std::basic_string<char, std::char_traits<char>, MPHeapAllocator<char>>;

template <class T> using MPHeapVector = std::vector<T, MPHeapAllocator<T>>;

} // namespace Halvrin::Network::Impl
