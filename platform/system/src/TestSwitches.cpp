// The test switches and the live counters. With no switch on, every query the heaps and
// the pool make on their hot paths is one thread-local read and two relaxed loads.
#include <atomic>
#include <cstddef>

#include "TestSwitchState.h"

namespace Halvrin::System::Testing {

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
// thread. One shared counter would make all threads fight over one cache line, so each
// thread adds to one of several padded stripes and a reader sums them. A block may be
// counted up on one stripe and down on another; only the sum means anything.
constexpr std::size_t kStripeCount = 32;

struct alignas(64) Stripe {
    std::atomic<long> value;
};

struct StripedCounter {
    Stripe stripes[kStripeCount];

    void Add(long delta) { stripes[StripeOfThisThread()].value.fetch_add(delta, std::memory_order_relaxed); }

    long Sum() const
    {
        long total = 0;
        for (const Stripe& stripe : stripes)
            total += stripe.value.load(std::memory_order_relaxed);
        return total;
    }

    static std::size_t StripeOfThisThread()
    {
        static std::atomic<std::size_t> nextStripe { 0 };
        // 0 means "not chosen yet", so that the thread-local needs no dynamic initialiser.
        thread_local std::size_t stripe = 0;
        if (stripe == 0)
            stripe = nextStripe.fetch_add(1, std::memory_order_relaxed) % kStripeCount + 1;
        return stripe - 1;
    }
};

StripedCounter liveBlocks {};
StripedCounter liveHeapAllocations {};

} // namespace

void FailNextAllocations(Heap heap, unsigned int count)
{
    threadFailures[IndexOf(heap)] = { count, generation.load(std::memory_order_relaxed) };
}

void FailNextAllocationsOnAnyThread(Heap heap, unsigned int count)
{
    anyThreadFailures[IndexOf(heap)].store(count, std::memory_order_relaxed);
}

void RefuseNextWorkItems(unsigned int count)
{
    workItemRefusals.store(count, std::memory_order_relaxed);
}

void SetSendCompletionCap(unsigned int bytes)
{
    sendCompletionCap.store(bytes, std::memory_order_relaxed);
}

void MarkAllocations(Heap heap)
{
    countedAllocations[IndexOf(heap)].Arm(0);
}

unsigned long AllocationsSinceMark(Heap heap)
{
    return countedAllocations[IndexOf(heap)].Count();
}

void FailAllocationAt(Heap heap, unsigned long nth)
{
    countedAllocations[IndexOf(heap)].Arm(nth);
}

bool AllocationFailureHappened(Heap heap)
{
    return countedAllocations[IndexOf(heap)].Happened();
}

void MarkWorkItems()
{
    countedWorkItems.Arm(0);
}

unsigned long WorkItemsSinceMark()
{
    return countedWorkItems.Count();
}

void RefuseWorkItemAt(unsigned long nth)
{
    countedWorkItems.Arm(nth);
}

bool WorkItemRefusalHappened()
{
    return countedWorkItems.Happened();
}

long LiveBlocks()
{
    return liveBlocks.Sum();
}

long LiveHeapAllocations()
{
    return liveHeapAllocations.Sum();
}

void ResetAll()
{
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

bool ConsumeAllocationFailure(Heap heap)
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

bool ConsumeWorkItemRefusal()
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
    liveBlocks.Add(delta);
}

void CountHeapAllocation(long delta)
{
    liveHeapAllocations.Add(delta);
}

} // namespace Internal

} // namespace Halvrin::System::Testing
