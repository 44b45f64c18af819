// The depot of the small-object heap.
//
// Every slot knows its slab (its header holds its offset in it), and every slab counts
// the slots cut from it and how many of them are back in the depot's batches. A slab
// whose every slot is back is empty. Once more than one slab of a class is empty and
// the empty ones hold at least half of the depot's free slots of that class, their
// slots are taken out of the batches and the slabs go back to the system, all but one
// that stays for the next growth. A pass walks the depot's free slots, at most twice as
// many as it gives back, so over a run it costs a bounded amount per slot given back.
#include "heap/Depot.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <new>

#include "heap/AlignedMemory.h"
#include "heap/DepotLock.h"

namespace Halvrin::System::HeapCore::Depot {

namespace {

// The head of a slab, in front of its slots.
struct alignas(64) Slab {
    Slab* next;
    Slab* previous;
    std::size_t bytes;
    std::uint32_t cut; // slots cut from the slab so far
    std::uint32_t back; // of those, how many are in the depot's batches
    bool releasing; // chosen by the pass under way
};

constexpr std::size_t kMinSlabBytes = 64 * 1024;
constexpr std::size_t kPageBytes = 4096;

struct alignas(64) ClassDepot {
    DepotLock mutex;
    FreeSlot* batches = nullptr;
    char* cursor = nullptr; // the part of the newest slab not yet cut into slots
    char* limit = nullptr;
    Slab* current = nullptr; // the slab that cursor points into
    Slab* slabs = nullptr;
    std::size_t freeSlots = 0; // slots in batches
    std::size_t emptySlots = 0; // of those, the slots of empty slabs
    std::size_t emptySlabs = 0;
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

constinit std::atomic<long long> heldSlabBytes { 0 };

std::size_t SlabBytes(unsigned int sizeClass)
{
    const std::size_t wanted
        = sizeof(Slab) + std::max(kMinSlabBytes, SlotStride(sizeClass) * BatchLength(sizeClass) * 2);
    return (wanted + kPageBytes - 1) / kPageBytes * kPageBytes;
}

Slab* SlabOf(FreeSlot* slot)
{
    SlotHeader* header = HeaderOf(slot);
    return reinterpret_cast<Slab*>(reinterpret_cast<char*>(header) - header->slabOffset);
}

bool IsEmpty(const Slab& slab)
{
    return slab.cut != 0 && slab.back == slab.cut;
}

// A slot joins the depot's batches, or leaves them; with the class's lock held.
void CountBack(ClassDepot& depot, FreeSlot* slot)
{
    Slab& slab = *SlabOf(slot);
    ++slab.back;
    if (IsEmpty(slab)) {
        ++depot.emptySlabs;
        depot.emptySlots += slab.cut;
    }
}

void CountOut(ClassDepot& depot, FreeSlot* slot)
{
    Slab& slab = *SlabOf(slot);
    if (IsEmpty(slab)) {
        --depot.emptySlabs;
        depot.emptySlots -= slab.cut;
    }
    --slab.back;
}

void Unlink(ClassDepot& depot, Slab* slab)
{
    if (slab->previous != nullptr)
        slab->previous->next = slab->next;
    else
        depot.slabs = slab->next;
    if (slab->next != nullptr)
        slab->next->previous = slab->previous;
}

// Called with the class's lock held, when the current slab cannot hold one more slot.
bool GrowSlab(ClassDepot& depot, unsigned int sizeClass)
{
    const std::size_t bytes = SlabBytes(sizeClass);
    void* memory = AllocateSlab(bytes);
    if (memory == nullptr)
        return false;
    heldSlabBytes.fetch_add(static_cast<long long>(bytes), std::memory_order_relaxed);
    Slab* slab = new (memory) Slab { depot.slabs, nullptr, bytes, 0, 0, false };
    if (depot.slabs != nullptr)
        depot.slabs->previous = slab;
    depot.slabs = slab;
    depot.current = slab;
    depot.cursor = reinterpret_cast<char*>(slab + 1);
    depot.limit = static_cast<char*>(memory) + bytes;
    return true;
}

// Gives the empty slabs back to the system, all but one unless `all`, with the class's
// lock held.
void ReleaseEmptySlabs(ClassDepot& depot, unsigned int sizeClass, bool all)
{
    // The one kept is the current slab when it is empty, so that cutting goes on there.
    Slab* kept = !all && depot.current != nullptr && IsEmpty(*depot.current) ? depot.current : nullptr;
    for (Slab* slab = depot.slabs; slab != nullptr; slab = slab->next) {
        if (!IsEmpty(*slab))
            continue;
        if (kept == nullptr && !all)
            kept = slab;
        slab->releasing = slab != kept;
    }

    // The batches again, without the slots of the slabs that go.
    const unsigned int batchLength = BatchLength(sizeClass);
    FreeSlot* batches = nullptr;
    FreeSlot* open = nullptr; // the batch being filled, headed by its last slot added
    unsigned int openLength = 0;
    std::size_t keptSlots = 0;
    for (FreeSlot* batch = depot.batches; batch != nullptr;) {
        FreeSlot* nextBatch = batch->nextBatch;
        for (FreeSlot* slot = batch; slot != nullptr;) {
            FreeSlot* next = slot->next;
            if (!SlabOf(slot)->releasing) {
                slot->next = open;
                open = slot;
                ++keptSlots;
                if (++openLength == batchLength) {
                    HeaderOf(open)->batchLength = openLength;
                    open->nextBatch = batches;
                    batches = open;
                    open = nullptr;
                    openLength = 0;
                }
            }
            slot = next;
        }
        batch = nextBatch;
    }
    if (open != nullptr) {
        HeaderOf(open)->batchLength = openLength;
        open->nextBatch = batches;
        batches = open;
    }
    depot.batches = batches;
    depot.freeSlots = keptSlots;

    for (Slab* slab = depot.slabs; slab != nullptr;) {
        Slab* next = slab->next;
        if (slab->releasing) {
            Unlink(depot, slab);
            if (slab == depot.current) {
                depot.current = nullptr;
                depot.cursor = depot.limit = nullptr;
            }
            heldSlabBytes.fetch_sub(static_cast<long long>(slab->bytes), std::memory_order_relaxed);
            FreeSlab(slab, slab->bytes);
        }
        slab = next;
    }
    depot.emptySlabs = kept != nullptr ? 1 : 0;
    depot.emptySlots = kept != nullptr ? kept->cut : 0;
}

} // namespace

unsigned int TakeBatch(unsigned int sizeClass, FreeSlot** head)
{
    ClassDepot& depot = storage.classes[sizeClass];
    const std::size_t stride = SlotStride(sizeClass);
    char* fresh;
    std::size_t freshCount;
    Slab* slab;
    {
        std::lock_guard<DepotLock> guard(depot.mutex);
        if (FreeSlot* batch = depot.batches) {
            depot.batches = batch->nextBatch;
            *head = batch;
            const unsigned int length = HeaderOf(batch)->batchLength;
            depot.freeSlots -= length;
            FreeSlot* slot = batch;
            for (unsigned int index = 0; index < length; ++index, slot = slot->next)
                CountOut(depot, slot);
            return length;
        }
        if (static_cast<std::size_t>(depot.limit - depot.cursor) < stride && !GrowSlab(depot, sizeClass))
            return 0;
        freshCount = std::min<std::size_t>(BatchLength(sizeClass), (depot.limit - depot.cursor) / stride);
        fresh = depot.cursor;
        depot.cursor += freshCount * stride;
        slab = depot.current;
        // More slots out of the slab: it is no longer empty, if it was.
        if (IsEmpty(*slab)) {
            --depot.emptySlabs;
            depot.emptySlots -= slab->cut;
        }
        slab->cut += static_cast<std::uint32_t>(freshCount);
    }

    // The slots just cut off belong to this caller alone; they are linked without the lock.
    FreeSlot* next = nullptr;
    for (std::size_t index = freshCount; index-- > 0;) {
        char* at = fresh + index * stride;
        auto* header = reinterpret_cast<SlotHeader*>(at);
        *header = SlotHeader { sizeClass, kFree, 0, static_cast<std::uint32_t>(at - reinterpret_cast<char*>(slab)) };
        auto* slot = static_cast<FreeSlot*>(UserOf(header));
        slot->next = next;
        next = slot;
    }
    *head = next;
    return static_cast<unsigned int>(freshCount);
}

long long HeldSlabBytes()
{
    return heldSlabBytes.load(std::memory_order_relaxed);
}

void PutBatch(unsigned int sizeClass, FreeSlot* head, unsigned int length)
{
    ClassDepot& depot = storage.classes[sizeClass];
    HeaderOf(head)->batchLength = length;
    std::lock_guard<DepotLock> guard(depot.mutex);
    head->nextBatch = depot.batches;
    depot.batches = head;
    depot.freeSlots += length;
    FreeSlot* slot = head;
    for (unsigned int index = 0; index < length; ++index, slot = slot->next)
        CountBack(depot, slot);
    if (depot.emptySlabs > 1 && depot.emptySlots * 4 >= depot.freeSlots)
        ReleaseEmptySlabs(depot, sizeClass, false);
}

void ReleaseEveryEmptySlab()
{
    for (unsigned int sizeClass = 0; sizeClass < kClassCount; ++sizeClass) {
        ClassDepot& depot = storage.classes[sizeClass];
        std::lock_guard<DepotLock> guard(depot.mutex);
        if (depot.emptySlabs > 0)
            ReleaseEmptySlabs(depot, sizeClass, true);
    }
}

} // namespace Halvrin::System::HeapCore::Depot
