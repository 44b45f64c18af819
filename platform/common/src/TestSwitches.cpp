// The test switches and the live counters. With no switch armed, the heaps and the pool
// read one flag (TestSwitchState.h) and count live blocks on a slot of their own.
#include <atomic>
#include <cstddef>
#include <new>

#include "TestSwitchState.h"
#include "heap/Depot.h"

namespace Halvrin::System::Testing {

namespace Internal {

std::atomic<bool> allocationSwitchesArmed { false };
std::atomic<bool> workItemSwitchesArmed { false };

} // namespace Internal

namespace {

constexpr int kHeapCount = 2;

int IndexOf(Heap heap)
{
    return heap == Heap::MPHeap ? 0 : 1;
}

// ResetAll cannot reach into other threads' thread-local counters, so it starts a new
// generation instead: a thread-local count armed in an older generation is void.
std::atomic<unsigned int> generation { 0 };

struct ThreadFailures {
    unsigned int count;
    unsigned int generation;
};
thread_local ThreadFailures threadFailures[kHeapCount] = {};

std::atomic<unsigned int> anyThreadFailures[kHeapCount] = {};
std::atomic<unsigned int> workItemRefusals { 0 };
std::atomic<unsigned int> sendCompletionCap { 0 };

// Decrements `counter` unless it is already 0; true when it took one.
bool TakeOne(std::atomic<unsigned int>& counter)
{
    unsigned int current = counter.load(std::memory_order_relaxed);
    while (current != 0) {
        if (counter.compare_exchange_weak(current, current - 1, std::memory_order_relaxed))
            return true;
    }
    return false;
}

// The counted injection of one heap, or of the work items. The count is one shared
// atomic, so that "the nth call from now" means the same on every thread; it is only
// touched while a test has it armed, never on the hot paths of a normal run.
struct CountedInjection {
    std::atomic<bool> armed { false };
    std::atomic<unsigned long> count { 0 };
    std::atomic<unsigned long> failAt { 0 }; // 0: count only
    std::atomic<bool> happened { false };

    // Counts one call; true when it is the one to fail.
    bool Take()
    {
        if (!armed.load(std::memory_order_acquire))
            return false;
        const unsigned long number = count.fetch_add(1, std::memory_order_relaxed) + 1;
        if (number != failAt.load(std::memory_order_relaxed))
            return false;
        happened.store(true, std::memory_order_relaxed);
        return true;
    }

    // Counting starts from 0, failing at `nth` (0: never). The other fields are in
    // place before the flag lets a thread count.
    void Arm(unsigned long nth)
    {
        armed.store(false, std::memory_order_relaxed);
        count.store(0, std::memory_order_relaxed);
        failAt.store(nth, std::memory_order_relaxed);
        happened.store(false, std::memory_order_relaxed);
        armed.store(true, std::memory_order_release);
    }

    void Disarm()
    {
        armed.store(false, std::memory_order_relaxed);
        count.store(0, std::memory_order_relaxed);
        failAt.store(0, std::memory_order_relaxed);
        happened.store(false, std::memory_order_relaxed);
    }

    unsigned long Count() const { return count.load(std::memory_order_relaxed); }
    bool Happened() const { return happened.load(std::memory_order_relaxed); }
};

CountedInjection countedAllocations[kHeapCount];
CountedInjection countedWorkItems;

// The live counters are bumped on every allocation and free of the heaps, from every
// thread. Each thread adds to a slot that only it writes (a plain load and store, no
// locked instruction, no line shared with another writer) and a reader sums the slots.
// Only the sum means anything: a block may be counted up on one slot and down on
// another. A slot outlives its thread: the thread lets go of it at exit and a later
// thread takes it over, value and all, so the sum never loses what an exited thread
// counted. The slots are never freed.
struct alignas(64) LiveSlot {
    std::atomic<long> blocks { 0 };
    std::atomic<long> heapAllocations { 0 };
    std::atomic<bool> taken { true };
    LiveSlot* next = nullptr;
};

std::atomic<LiveSlot*> liveSlots { nullptr };

// Counts that come on a thread after its slot went back (from later thread-local
// destructors): shared by all such threads, so added to with a locked instruction.
LiveSlot afterExitSlot;

// The calling thread's slot; null before its first count, &afterExitSlot after its exit.
// Trivially destructible, so reaching it costs no thread-local initialisation check.
thread_local LiveSlot* liveSlotOfThisThread = nullptr;

struct LiveSlotRelease {
    ~LiveSlotRelease()
    {
        LiveSlot* slot = liveSlotOfThisThread;
        liveSlotOfThisThread = &afterExitSlot;
        // release: the thread that takes the slot over sees its last value.
        if (slot != nullptr && slot != &afterExitSlot)
            slot->taken.store(false, std::memory_order_release);
    }
};

LiveSlot* TakeLiveSlot()
{
    thread_local LiveSlotRelease release;
    (void)release;
    for (LiveSlot* slot = liveSlots.load(std::memory_order_acquire); slot != nullptr; slot = slot->next) {
        bool taken = false;
        if (!slot->taken.load(std::memory_order_relaxed)
            && slot->taken.compare_exchange_strong(taken, true, std::memory_order_acquire))
            return slot;
    }
    // Not from the heaps counted here: std::nothrow new of the C++ runtime. Without
    // memory for a slot the thread counts on the shared one.
    LiveSlot* slot = new (std::nothrow) LiveSlot;
    if (slot == nullptr)
        return &afterExitSlot;
    LiveSlot* head = liveSlots.load(std::memory_order_relaxed);
    do
        slot->next = head;
    while (!liveSlots.compare_exchange_weak(head, slot, std::memory_order_release, std::memory_order_relaxed));
    return slot;
}

// The first count of a thread, and every count after its exit.
[[gnu::noinline]] void AddToLiveCountOnNewSlot(std::atomic<long> LiveSlot::*counter, long delta)
{
    if (liveSlotOfThisThread == nullptr)
        liveSlotOfThisThread = TakeLiveSlot();
    LiveSlot* slot = liveSlotOfThisThread;
    if (slot == &afterExitSlot)
        (slot->*counter).fetch_add(delta, std::memory_order_relaxed);
    else
        (slot->*counter).store((slot->*counter).load(std::memory_order_relaxed) + delta, std::memory_order_relaxed);
}

inline void AddToLiveCount(std::atomic<long> LiveSlot::*counter, long delta)
{
    LiveSlot* slot = liveSlotOfThisThread;
    if (slot == nullptr || slot == &afterExitSlot) [[unlikely]] {
        AddToLiveCountOnNewSlot(counter, delta);
        return;
    }
    // Only this thread writes the slot, so no read-modify-write is needed.
    std::atomic<long>& value = slot->*counter;
    value.store(value.load(std::memory_order_relaxed) + delta, std::memory_order_relaxed);
}

long SumOfLiveCounts(std::atomic<long> LiveSlot::*counter)
{
    long total = (afterExitSlot.*counter).load(std::memory_order_relaxed);
    for (LiveSlot* slot = liveSlots.load(std::memory_order_acquire); slot != nullptr; slot = slot->next)
        total += (slot->*counter).load(std::memory_order_relaxed);
    return total;
}

void ArmAllocationSwitches()
{
    Internal::allocationSwitchesArmed.store(true, std::memory_order_relaxed);
}

void ArmWorkItemSwitches()
{
    Internal::workItemSwitchesArmed.store(true, std::memory_order_relaxed);
}

} // namespace

void FailNextAllocations(Heap heap, unsigned int count)
{
    threadFailures[IndexOf(heap)] = { count, generation.load(std::memory_order_relaxed) };
    if (count != 0)
        ArmAllocationSwitches();
}

void FailNextAllocationsOnAnyThread(Heap heap, unsigned int count)
{
    anyThreadFailures[IndexOf(heap)].store(count, std::memory_order_relaxed);
    if (count != 0)
        ArmAllocationSwitches();
}

void RefuseNextWorkItems(unsigned int count)
{
    workItemRefusals.store(count, std::memory_order_relaxed);
    if (count != 0)
        ArmWorkItemSwitches();
}

void SetSendCompletionCap(unsigned int bytes)
{
    sendCompletionCap.store(bytes, std::memory_order_relaxed);
}

void MarkAllocations(Heap heap)
{
    countedAllocations[IndexOf(heap)].Arm(0);
    ArmAllocationSwitches();
}

unsigned long AllocationsSinceMark(Heap heap)
{
    return countedAllocations[IndexOf(heap)].Count();
}

void FailAllocationAt(Heap heap, unsigned long nth)
{
    countedAllocations[IndexOf(heap)].Arm(nth);
    ArmAllocationSwitches();
}

bool AllocationFailureHappened(Heap heap)
{
    return countedAllocations[IndexOf(heap)].Happened();
}

void MarkWorkItems()
{
    countedWorkItems.Arm(0);
    ArmWorkItemSwitches();
}

unsigned long WorkItemsSinceMark()
{
    return countedWorkItems.Count();
}

void RefuseWorkItemAt(unsigned long nth)
{
    countedWorkItems.Arm(nth);
    ArmWorkItemSwitches();
}

bool WorkItemRefusalHappened()
{
    return countedWorkItems.Happened();
}

long LiveBlocks()
{
    return SumOfLiveCounts(&LiveSlot::blocks);
}

long LiveHeapAllocations()
{
    return SumOfLiveCounts(&LiveSlot::heapAllocations);
}

long long HeapSlabBytes()
{
    return HeapCore::Depot::HeldSlabBytes();
}

void ResetAll()
{
    // Like the arming, meant for a moment when no other thread allocates.
    Internal::allocationSwitchesArmed.store(false, std::memory_order_relaxed);
    Internal::workItemSwitchesArmed.store(false, std::memory_order_relaxed);
    generation.fetch_add(1, std::memory_order_relaxed);
    for (ThreadFailures& failures : threadFailures)
        failures.count = 0;
    for (std::atomic<unsigned int>& failures : anyThreadFailures)
        failures.store(0, std::memory_order_relaxed);
    workItemRefusals.store(0, std::memory_order_relaxed);
    sendCompletionCap.store(0, std::memory_order_relaxed);
    for (CountedInjection& injection : countedAllocations)
        injection.Disarm();
    countedWorkItems.Disarm();
}

namespace Internal {

bool ConsumeAllocationFailureArmed(Heap heap)
{
    const int index = IndexOf(heap);
    // Counted first, so that every allocation is counted, failed by another switch or not.
    const bool countedFailure = countedAllocations[index].Take();
    ThreadFailures& mine = threadFailures[index];
    if (mine.count != 0) {
        if (mine.generation == generation.load(std::memory_order_relaxed)) {
            --mine.count;
            return true;
        }
        mine.count = 0;
    }
    return TakeOne(anyThreadFailures[index]) || countedFailure;
}

bool ConsumeWorkItemRefusalArmed()
{
    const bool countedRefusal = countedWorkItems.Take();
    return TakeOne(workItemRefusals) || countedRefusal;
}

unsigned int SendCompletionCap()
{
    return sendCompletionCap.load(std::memory_order_relaxed);
}

void CountBlock(long delta)
{
    AddToLiveCount(&LiveSlot::blocks, delta);
}

void CountHeapAllocation(long delta)
{
    AddToLiveCount(&LiveSlot::heapAllocations, delta);
}

} // namespace Internal

} // namespace Halvrin::System::Testing
