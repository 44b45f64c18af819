// The thread caches of the small-object heap and its path to malloc.
//
// Each thread keeps, per size class, a free list it alone touches: allocating and
// freeing are a few instructions without any atomic operation. A list that runs dry
// takes a batch from the depot; one that grows past two batches gives a batch back.
// A slot freed by another thread than the one that allocated it simply joins the
// freeing thread's list. When a thread exits, its lists go back to the depot.
#include "heap/HeapCore.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "heap/AlignedMemory.h"
#include "heap/Depot.h"
#include "heap/SanitizerRouting.h"
#include "heap/SlotHeader.h"

namespace Halvrin::System::HeapCore {

namespace {

[[noreturn]] void FailBadFree()
{
    std::fputs("Halvrin.System: memory given back twice or not allocated by this heap\n", stderr);
    std::abort();
}

void* AllocateLarge(std::size_t size)
{
    void* memory = AllocateAligned(kHeaderBytes, kHeaderBytes + size);
    if (memory == nullptr)
        return nullptr;
    auto* header = static_cast<SlotHeader*>(memory);
    *header = SlotHeader { kLargeClass, kAllocated, 0, 0 };
    return UserOf(header);
}

#if !HALVRIN_HEAP_ROUTES_TO_MALLOC

struct ClassCache {
    FreeSlot* head;
    unsigned int length;
};

enum CacheState : int { kUnused = 0, kLive, kGone };

// Zero-initialised and trivially destructible, so that reaching it costs no
// thread-local initialisation check; CacheReaper gives it its end of life.
struct ThreadCache {
    ClassCache classes[kClassCount];
    int state;
};
thread_local ThreadCache cache;

// Cuts off the first `length` slots of `list` (which holds at least that many) and
// returns the rest.
FreeSlot* CutAfter(FreeSlot* list, unsigned int length)
{
    FreeSlot* last = list;
    for (unsigned int index = 1; index < length; ++index)
        last = last->next;
    FreeSlot* rest = last->next;
    last->next = nullptr;
    return rest;
}

void GiveCacheBack()
{
    for (unsigned int sizeClass = 0; sizeClass < kClassCount; ++sizeClass) {
        ClassCache& list = cache.classes[sizeClass];
        while (list.length > 0) {
            const unsigned int length = std::min(list.length, BatchLength(sizeClass));
            FreeSlot* batch = list.head;
            list.head = CutAfter(batch, length);
            list.length -= length;
            Depot::PutBatch(sizeClass, batch, length);
        }
    }
}

void FlushThreadCache()
{
    GiveCacheBack();
    // Frees that still come on this thread (from later thread-local destructors) go
    // straight to the depot.
    cache.state = kGone;
}

struct CacheReaper {
    ~CacheReaper() { FlushThreadCache(); }
};

// Arms the flush at thread exit, on the thread's first use of the heap.
void ActivateCache()
{
    thread_local CacheReaper reaper;
    (void)reaper;
    cache.state = kLive;
}

// For a thread whose cache is already gone: one slot straight from the depot.
void* AllocateFromDepot(unsigned int sizeClass)
{
    FreeSlot* batch = nullptr;
    const unsigned int length = Depot::TakeBatch(sizeClass, &batch);
    if (length == 0)
        return nullptr;
    if (length > 1)
        Depot::PutBatch(sizeClass, batch->next, length - 1);
    HeaderOf(batch)->state = kAllocated;
    return batch;
}

void* AllocateSmall(std::size_t size)
{
    const unsigned int sizeClass = ClassOf(size);
    if (cache.state != kLive) {
        if (cache.state == kGone)
            return AllocateFromDepot(sizeClass);
        ActivateCache();
    }
    ClassCache& list = cache.classes[sizeClass];
    if (list.head == nullptr) {
        list.length = Depot::TakeBatch(sizeClass, &list.head);
        if (list.length == 0)
            return nullptr;
    }
    FreeSlot* slot = list.head;
    list.head = slot->next;
    --list.length;
    HeaderOf(slot)->state = kAllocated;
    return slot;
}

void ReleaseSmall(SlotHeader* header)
{
    const unsigned int sizeClass = header->sizeClass;
    header->state = kFree;
    auto* slot = static_cast<FreeSlot*>(UserOf(header));
    if (cache.state != kLive) {
        if (cache.state == kGone) {
            slot->next = nullptr;
            Depot::PutBatch(sizeClass, slot, 1);
            return;
        }
        ActivateCache();
    }
    ClassCache& list = cache.classes[sizeClass];
    slot->next = list.head;
    list.head = slot;
    const unsigned int batchLength = BatchLength(sizeClass);
    if (++list.length > 2 * batchLength) {
        FreeSlot* batch = list.head;
        list.head = CutAfter(batch, batchLength);
        list.length -= batchLength;
        Depot::PutBatch(sizeClass, batch, batchLength);
    }
}

#endif // !HALVRIN_HEAP_ROUTES_TO_MALLOC

} // namespace

void* Allocate(std::size_t size)
{
#if HALVRIN_HEAP_ROUTES_TO_MALLOC
    return AllocateLarge(size);
#else
    if (size > kSmallLimit)
        return AllocateLarge(size);
    return AllocateSmall(size);
#endif
}

void Release(void* memory)
{
    SlotHeader* header = HeaderOf(memory);
    if (header->state != kAllocated)
        FailBadFree();
    if (header->sizeClass == kLargeClass) {
        header->state = kFree;
        FreeAligned(header);
        return;
    }
#if HALVRIN_HEAP_ROUTES_TO_MALLOC
    FailBadFree(); // every allocation of this build is a large one
#else
    if (header->sizeClass >= kClassCount)
        FailBadFree();
    ReleaseSmall(header);
#endif
}

bool ThreadCacheHoldsSlots()
{
#if HALVRIN_HEAP_ROUTES_TO_MALLOC
    return false;
#else
    if (cache.state != kLive)
        return false;
    for (const ClassCache& list : cache.classes)
        if (list.length != 0)
            return true;
    return false;
#endif
}

void ReleaseThreadCache()
{
#if !HALVRIN_HEAP_ROUTES_TO_MALLOC
    if (cache.state == kLive)
        GiveCacheBack();
#endif
}

void ReleaseFreeMemory()
{
    ReleaseThreadCache();
    Depot::ReleaseEveryEmptySlab();
#if !HALVRIN_HEAP_ROUTES_TO_MALLOC
    // Under a sanitizer its allocator holds the memory, not the C runtime's: the
    // runtime's trim has nothing to give back, and walking the runtime's arenas while
    // the sanitizer stands in for malloc can crash.
    TrimRuntime();
#endif
}

std::size_t UsableSize(std::size_t size)
{
#if HALVRIN_HEAP_ROUTES_TO_MALLOC
    // Exactly what was asked for: the sanitizer then flags a byte written past it.
    return size;
#else
    return size > kSmallLimit ? size : ClassSize(ClassOf(size));
#endif
}

} // namespace Halvrin::System::HeapCore
