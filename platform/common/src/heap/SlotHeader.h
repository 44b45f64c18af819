// The header in front of every allocation of the small-object heap, and the links that
// a free slot keeps in its own user bytes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "heap/SizeClasses.h"

namespace Halvrin::System::HeapCore {

// The class of an allocation that went to malloc.
constexpr std::uint32_t kLargeClass = 0xFFFFFFFFu;

// Marks in SlotHeader::state. A free that finds anything but kAllocated is a double
// free or a foreign pointer; it stops the process instead of corrupting a free list.
constexpr std::uint32_t kAllocated = 0xA110CA7Eu;
constexpr std::uint32_t kFree = 0xF4EEF4EEu;

struct alignas(16) SlotHeader {
    std::uint32_t sizeClass;
    std::uint32_t state;
    // The length of the batch that this slot heads while it sits in the depot.
    std::uint32_t batchLength;
    // Where the slot's slab begins, counted back from the header (small classes only).
    std::uint32_t slabOffset;
};
static_assert(sizeof(SlotHeader) == kHeaderBytes);

// A free slot, seen at its user address. Every class has at least 16 user bytes.
struct FreeSlot {
    FreeSlot* next; // the next slot of the same list or batch
    FreeSlot* nextBatch; // in the depot, on a batch's first slot: the next batch
};
static_assert(sizeof(FreeSlot) <= ClassSize(0));

inline SlotHeader* HeaderOf(void* user)
{
    return reinterpret_cast<SlotHeader*>(static_cast<char*>(user) - kHeaderBytes);
}

inline void* UserOf(SlotHeader* header)
{
    return reinterpret_cast<char*>(header) + kHeaderBytes;
}

} // namespace Halvrin::System::HeapCore
