// The small-object heap, its test switches and class-specific allocation through it.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>
#include <random>
#include <thread>
#include <vector>

#include "System/MPHeap.h"
#include "System/SmallObject.h"
#include "System/SmartHeap.h"
#include "System/TestSwitches.h"
#include "TestSupport.h"

namespace {

using namespace Halvrin::System;
using Testing::Heap;

// Fixture that compares the heap's live allocation count before and after each test. The count is
// shared by all threads, so a test must join its threads and free what they handed over before it
// ends.
class MPHeapTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Testing::ResetAll();
        liveBefore_ = Testing::LiveHeapAllocations();
    }
    void TearDown() override
    {
        Testing::ResetAll();
        EXPECT_EQ(Testing::LiveHeapAllocations(), liveBefore_) << "allocations leaked";
    }

private:
    long liveBefore_ = 0;
};

// Fills `size` bytes with a pattern that depends on `tag`, and checks it back.
void Fill(void* memory, unsigned int size, unsigned int tag)
{
    auto* bytes = static_cast<unsigned char*>(memory);
    // The tag shifts the whole pattern: tag 2 starts at 62, tag 3 at 93. Tags that differ by a
    // multiple of 256 give the same bytes.
    for (unsigned int index = 0; index < size; ++index)
        bytes[index] = static_cast<unsigned char>(tag * 31 + index);
}

bool Holds(const void* memory, unsigned int size, unsigned int tag)
{
    const auto* bytes = static_cast<const unsigned char*>(memory);
    for (unsigned int index = 0; index < size; ++index) {
        if (bytes[index] != static_cast<unsigned char>(tag * 31 + index))
            return false;
    }
    return true;
}

class MPHeapSizeTest : public MPHeapTest, public ::testing::WithParamInterface<unsigned int> { };

TEST_P(MPHeapSizeTest, AllocationsAreAlignedWritableAndDistinct)
{
    const unsigned int size = GetParam();
    // Enough to span several batches of a class; fewer of the big ones.
    const unsigned int kCount = size > 65536 ? 4 : 100;
    const long before = Testing::LiveHeapAllocations();
    std::vector<void*> memory;
    // All allocations are filled before the first is checked, so two that overlap spoil each
    // other's pattern. With size 0 there are no bytes to compare, and only null, alignment and the
    // count are tested.
    for (unsigned int index = 0; index < kCount; ++index) {
        void* allocation = MPHeap::Alloc(nullptr, size);
        ASSERT_NE(allocation, nullptr);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(allocation) % 16, 0u);
        Fill(allocation, size, index);
        memory.push_back(allocation);
    }
    EXPECT_EQ(Testing::LiveHeapAllocations(), before + static_cast<long>(kCount));
    for (unsigned int index = 0; index < kCount; ++index) {
        EXPECT_TRUE(Holds(memory[index], size, index)) << "allocation " << index << " was overwritten";
        MPHeap::Free(nullptr, memory[index]);
    }
}

// Every size-class edge, and both sides of the limit where malloc takes over.
INSTANTIATE_TEST_SUITE_P(Sizes, MPHeapSizeTest,
    ::testing::Values(0u, 1u, 15u, 16u, 17u, 255u, 256u, 257u, 512u, 513u, 4095u, 4096u, 32768u, 32769u, 1u << 20));

TEST_F(MPHeapTest, NullIsIgnoredAndCountsFollowAllocations)
{
    // Comes before the count is read, so a null Free that changed the count would be caught by
    // TearDown.
    MPHeap::Free(nullptr, nullptr);
    const long before = Testing::LiveHeapAllocations();
    void* first = MPHeap::Alloc(nullptr, 40);
    void* second = MPHeap::Alloc(nullptr, 100000);
    EXPECT_EQ(Testing::LiveHeapAllocations(), before + 2);
    MPHeap::Free(nullptr, first);
    MPHeap::Free(nullptr, second);
    EXPECT_EQ(Testing::LiveHeapAllocations(), before);
}

// Threads allocate, fill, hand half of their memory to other threads and free what
// others handed them: every slot must come back intact, and none may be handed out
// twice while in use (the fill of one would then break the other's check).
TEST_F(MPHeapTest, ManyThreadsWithCrossThreadFrees)
{
    // Size and tag travel with the pointer, so whichever thread ends up with the memory can
    // rebuild the expected pattern.
    struct Allocation {
        void* memory;
        unsigned int size;
        unsigned int tag;
    };
    std::mutex exchangeLock;
    std::vector<Allocation> exchange;
    // Workers only tally problems; the main thread judges the totals after the joins.
    std::atomic<int> corrupt { 0 };
    std::atomic<int> failed { 0 };
    constexpr int kThreads = 8;
    constexpr int kRounds = 4000;

    std::vector<std::thread> threads;
    for (int thread = 0; thread < kThreads; ++thread) {
        threads.emplace_back([&, thread] {
            // A fixed seed for each thread repeats its stream of random numbers from run to run,
            // though the interleaving of the threads still varies.
            std::mt19937 random(thread + 1);
            std::vector<Allocation> mine;
            // The contents must be read before the Free, since the slot may go to another thread
            // right after it.
            const auto check = [&](const Allocation& allocation) {
                if (!Holds(allocation.memory, allocation.size, allocation.tag))
                    ++corrupt;
                MPHeap::Free(nullptr, allocation.memory);
            };
            for (int round = 0; round < kRounds; ++round) {
                // Mostly small sizes, now and then one past the small-object limit.
                const unsigned int size = random() % 16 == 0 ? random() % 40000 : random() % 600;
                // Unique over the whole test: thread 1 in round 5 gets 4005, and the highest tag
                // is 7 * 4000 + 3999 = 31999.
                const unsigned int tag = static_cast<unsigned int>(thread * kRounds + round);
                void* memory = MPHeap::Alloc(nullptr, size);
                if (memory == nullptr) {
                    ++failed;
                    continue;
                }
                Fill(memory, size, tag);
                if (round % 2 == 0) {
                    std::lock_guard<std::mutex> guard(exchangeLock);
                    exchange.push_back({ memory, size, tag });
                } else {
                    mine.push_back({ memory, size, tag });
                }
                // Keeps up to 64 allocations in use and frees the oldest first, so slots stay
                // occupied over many rounds before they return.
                if (mine.size() > 64) {
                    check(mine.front());
                    mine.erase(mine.begin());
                }
                Allocation theirs {};
                {
                    std::lock_guard<std::mutex> guard(exchangeLock);
                    // Leaves at least 32 entries waiting, so memory stays in use between threads.
                    // The random choice may also return a thread's own allocation.
                    if (exchange.size() > 32) {
                        const std::size_t chosen = random() % exchange.size();
                        theirs = exchange[chosen];
                        // The last entry fills the gap, which avoids shifting the rest; order in
                        // the exchange has no meaning.
                        exchange[chosen] = exchange.back();
                        exchange.pop_back();
                    }
                }
                // Outside the lock on purpose: frees on different threads can then overlap instead
                // of taking turns. A null pointer means the exchange was too short to take from.
                if (theirs.memory != nullptr)
                    check(theirs);
            }
            for (const Allocation& allocation : mine)
                check(allocation);
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    // No lock is needed once all workers are joined.
    for (const Allocation& allocation : exchange) {
        EXPECT_TRUE(Holds(allocation.memory, allocation.size, allocation.tag));
        MPHeap::Free(nullptr, allocation.memory);
    }
    EXPECT_EQ(corrupt, 0);
    EXPECT_EQ(failed, 0);
}

// Each thread leaves its cache to the depot when it exits, and the next thread is
// served from there; a slot listed twice on the way would be handed out twice and one
// of its two fills would break the other's check.
TEST_F(MPHeapTest, ThreadsThatExitHandTheirCachesOn)
{
    constexpr unsigned int kCount = 500;
    for (unsigned int generation = 0; generation < 20; ++generation) {
        std::vector<void*> kept;
        bool intact = true;
        // Joined at once, so the generations run one after another and `kept` and `intact` can be
        // read without a lock.
        std::thread([&] {
            std::vector<void*> memory;
            for (unsigned int index = 0; index < kCount; ++index) {
                memory.push_back(MPHeap::Alloc(nullptr, 48));
                if (memory.back() == nullptr)
                    return;
                Fill(memory.back(), 48, index);
            }
            for (unsigned int index = 0; index < kCount; ++index)
                intact = intact && Holds(memory[index], 48, index);
            // Even indexes are freed on the allocating thread and odd ones are kept, 250 of each.
            for (unsigned int index = 0; index < kCount; index += 2)
                MPHeap::Free(nullptr, memory[index]);
            for (unsigned int index = 1; index < kCount; index += 2)
                kept.push_back(memory[index]);
        }).join();
        ASSERT_TRUE(intact) << "generation " << generation;
        ASSERT_EQ(kept.size(), kCount / 2) << "an allocation failed";
        // The rest is freed by a thread that did not allocate it.
        for (unsigned int index = 0; index < kept.size(); ++index) {
            // kept[i] was memory[2 * i + 1], so kept[3] carries tag 7.
            EXPECT_TRUE(Holds(kept[index], 48, 2 * index + 1));
            MPHeap::Free(nullptr, kept[index]);
        }
    }
}

TEST_F(MPHeapTest, FailuresOnTheCallingThreadOnly)
{
    // Both failures must stay pending through the other thread's allocation and the other heap's,
    // and are used up only by the two MPHeap calls on this thread further down, one small and one
    // large.
    Testing::FailNextAllocations(Heap::MPHeap, 2);

    void* fromOtherThread = nullptr;
    std::thread([&] { fromOtherThread = MPHeap::Alloc(nullptr, 32); }).join();
    EXPECT_NE(fromOtherThread, nullptr) << "another thread's allocation failed";
    MPHeap::Free(nullptr, fromOtherThread);

    SmartHeap::_Block* block = SmartHeap::Alloc(32);
    EXPECT_NE(block, nullptr) << "the switch of one heap acted on the other";
    SmartHeap::Free(block);

    EXPECT_EQ(MPHeap::Alloc(nullptr, 32), nullptr);
    EXPECT_EQ(MPHeap::Alloc(nullptr, 100000), nullptr);
    void* third = MPHeap::Alloc(nullptr, 32);
    EXPECT_NE(third, nullptr);
    MPHeap::Free(nullptr, third);

    Testing::FailNextAllocations(Heap::MPHeap, 5);
    Testing::FailNextAllocations(Heap::MPHeap, 0);
    void* afterOff = MPHeap::Alloc(nullptr, 32);
    EXPECT_NE(afterOff, nullptr) << "0 must switch the failures off";
    MPHeap::Free(nullptr, afterOff);
}

TEST_F(MPHeapTest, FailuresOnAnyThread)
{
    Testing::FailNextAllocationsOnAnyThread(Heap::MPHeap, 1);
    // Its own address serves as a non-null start value, so null can only come from the thread's
    // Alloc.
    void* fromOtherThread = &fromOtherThread;
    std::thread([&] { fromOtherThread = MPHeap::Alloc(nullptr, 32); }).join();
    EXPECT_EQ(fromOtherThread, nullptr);
    void* next = MPHeap::Alloc(nullptr, 32);
    EXPECT_NE(next, nullptr) << "only one failure was asked for";
    MPHeap::Free(nullptr, next);
}

TEST_F(MPHeapTest, ResetAllFromAnotherThreadSwitchesThisThreadsFailuresOff)
{
    Testing::FailNextAllocations(Heap::MPHeap, 3);
    Testing::FailNextAllocationsOnAnyThread(Heap::SmartHeap, 3);
    // Has to clear both kinds of switch: the failures set for the main thread alone and those set
    // for any thread.
    std::thread([] { Testing::ResetAll(); }).join();
    void* memory = MPHeap::Alloc(nullptr, 32);
    EXPECT_NE(memory, nullptr);
    MPHeap::Free(nullptr, memory);
    SmartHeap::_Block* block = SmartHeap::Alloc(8);
    EXPECT_NE(block, nullptr);
    SmartHeap::Free(block);

    // A switch set after the reset acts again.
    Testing::FailNextAllocations(Heap::MPHeap, 1);
    EXPECT_EQ(MPHeap::Alloc(nullptr, 32), nullptr);
}

// Inherits its operator new and delete, through which each object shows up in the MPHeap count.
class Record : public TL::SmallObject<Record> {
public:
    char payload[72];
};

TEST_F(MPHeapTest, SmallObjectsComeFromTheHeap)
{
    const long before = Testing::LiveHeapAllocations();
    auto* record = new Record;
    EXPECT_EQ(Testing::LiveHeapAllocations(), before + 1);
    delete record;
    EXPECT_EQ(Testing::LiveHeapAllocations(), before);
}

TEST_F(MPHeapTest, SmallObjectThrowsWithoutNewHandlerAndRetriesWithOne)
{
    // A single failure is enough: if new tried again without a handler, the second attempt would
    // succeed and nothing would be thrown.
    Testing::FailNextAllocations(Heap::MPHeap, 1);
    EXPECT_THROW(new Record, std::bad_alloc);

    // A handler that frees memory (here: switches the failures off) lets new succeed.
    static int handlerCalls = 0;
    handlerCalls = 0;
    // The first attempt fails and calls the handler, the second fails and calls it again, which
    // cancels the third failure, so the third attempt succeeds after exactly 2 calls.
    Testing::FailNextAllocations(Heap::MPHeap, 3);
    const std::new_handler previous = std::set_new_handler([] {
        if (++handlerCalls == 2)
            Testing::FailNextAllocations(Heap::MPHeap, 0);
    });
    Record* record = new Record;
    // The handler is process-wide, so it is put back before anything else can allocate and fail.
    std::set_new_handler(previous);
    EXPECT_NE(record, nullptr);
    EXPECT_EQ(handlerCalls, 2);
    delete record;
}

} // namespace
