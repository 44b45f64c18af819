// Class-specific allocation on the default MPHeap. A class derives from
// SmallObject<Itself> (or its interface) to have `new` and `delete` of it use the heap.
#pragma once

#include <cstddef>
#include <limits>
#include <new>

#include "System/MPHeap.h"

namespace Halvrin::System::TL {

// Memory from the default MPHeap. When the heap is exhausted, the installed
// new-handler gets its chance to free memory, as often as one is installed; with none
// installed (or for a size beyond what the heap takes), std::bad_alloc.
inline void* AllocateSmall(std::size_t size)
{
    if (size > std::numeric_limits<unsigned int>::max())
        throw std::bad_alloc();
    for (;;) {
        if (void* memory = MPHeap::Alloc(nullptr, static_cast<unsigned int>(size)))
            return memory;
        std::new_handler handler = std::get_new_handler();
        if (handler == nullptr)
            throw std::bad_alloc();
        handler();
    }
}

template <class T> class SmallObject {
public:
    static void* operator new(std::size_t size) { return AllocateSmall(size); }
    static void operator delete(void* memory) noexcept { MPHeap::Free(nullptr, memory); }

protected:
    SmallObject() = default;
    ~SmallObject() = default;
};

} // namespace Halvrin::System::TL
