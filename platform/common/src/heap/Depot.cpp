// The depot of the small-object heap. Slabs are never handed back to the system: their
// slots circulate between the caches and the depot for the life of the process.
#include "heap/Depot.h"

#include <algorithm>
#include <mutex>
#include <new>

#include "heap/AlignedMemory.h"
#include "heap/DepotLock.h"

namespace Halvrin::System::HeapCore::Depot {

namespace {

// The head of a slab, which keeps every slab reachable from the depot.
struct alignas(64) Slab {
    Slab* next;
};

constexpr std::size_t kMinSlabBytes = 64 * 1024;
constexpr std::size_t kPageBytes = 4096;

struct alignas(64) ClassDepot {
    DepotLock mutex;
    FreeSlot* batches = nullptr;
    char* cursor = nullptr; // the part of the newest slab not yet cut into slots
    char* limit = nullptr;
    Slab* slabs = nullptr;
};

// The depot lives for the whole process and is never destroyed: threads that exit
// during or after static destruction still return their caches to it.
union DepotStorage {
    constexpr DepotStorage()
        : classes()
    { }
    ~DepotStorage() { }
    ClassDepot classes[kClassCount];
};
constinit DepotStorage storage;

std::size_t SlabBytes(unsigned int sizeClass)
{
    const std::size_t wanted = std::max(kMinSlabBytes, SlotStride(sizeClass) * BatchLength(sizeClass) * 2);
    return sizeof(Slab) + (wanted + kPageBytes - 1) / kPageBytes * kPageBytes;
}

// Called with the class's lock held, when the current slab cannot hold one more slot.
bool GrowSlab(ClassDepot& depot, unsigned int sizeClass)
{
    const std::size_t bytes = SlabBytes(sizeClass);
    void* memory = AllocateAligned(alignof(Slab), bytes);
    if (memory == nullptr)
        return false;
    Slab* slab = new (memory) Slab { depot.slabs };
    depot.slabs = slab;
    depot.cursor = reinterpret_cast<char*>(slab + 1);
    depot.limit = static_cast<char*>(memory) + bytes;
    return true;
}

} // namespace

unsigned int TakeBatch(unsigned int sizeClass, FreeSlot** head)
{
    ClassDepot& depot = storage.classes[sizeClass];
    const std::size_t stride = SlotStride(sizeClass);
    char* fresh;
    std::size_t freshCount;
    {
        std::lock_guard<DepotLock> guard(depot.mutex);
        if (FreeSlot* batch = depot.batches) {
            depot.batches = batch->nextBatch;
            *head = batch;
            return HeaderOf(batch)->batchLength;
        }
        if (static_cast<std::size_t>(depot.limit - depot.cursor) < stride && !GrowSlab(depot, sizeClass))
            return 0;
        freshCount = std::min<std::size_t>(BatchLength(sizeClass), (depot.limit - depot.cursor) / stride);
        fresh = depot.cursor;
        depot.cursor += freshCount * stride;
    }

    // The slots just cut off belong to this caller alone; they are linked without the lock.
    FreeSlot* next = nullptr;
    for (std::size_t index = freshCount; index-- > 0;) {
        auto* header = reinterpret_cast<SlotHeader*>(fresh + index * stride);
        *header = SlotHeader { sizeClass, kFree, 0, 0 };
        auto* slot = static_cast<FreeSlot*>(UserOf(header));
        slot->next = next;
        next = slot;
    }
    *head = next;
    return static_cast<unsigned int>(freshCount);
}

void PutBatch(unsigned int sizeClass, FreeSlot* head, unsigned int length)
{
    ClassDepot& depot = storage.classes[sizeClass];
    HeaderOf(head)->batchLength = length;
    std::lock_guard<DepotLock> guard(depot.mutex);
    head->nextBatch = depot.batches;
    depot.batches = head;
}

} // namespace Halvrin::System::HeapCore::Depot
