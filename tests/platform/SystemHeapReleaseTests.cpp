// The small-object heap gives empty slabs back to the system: once what was allocated
// is freed and the threads' caches are back in the depot (a thread that asks, or a pool
// worker that goes idle), the slabs held shrink to about where they were; live
// allocations are never touched by it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include "System/MPHeap.h"
#include "System/SmartHeap.h"
#include "System/TestSwitches.h"
#include "System/ThreadPool.h"
#include "TestSupport.h"

namespace {

using namespace Halvrin::System;
using Halvrin::Testing::Eventually;
namespace ThreadPool = Halvrin::System::Threading::ThreadPool;

// What may stay held beyond the start: a slab kept empty per class for the next
// growth, and slabs that other threads' caches keep.
constexpr long long Slack = 1024 * 1024;

struct Pattern {
    unsigned int size;
    unsigned int count;
};

// Allocations of a link's sizes (a few hundred bytes, a record, a small entry), many
// of each, a tag written into every one.
const Pattern Patterns[] = { { 600, 20000 }, { 150, 20000 }, { 24, 40000 } };

std::vector<void*> AllocateAll(std::mt19937& random)
{
    std::vector<void*> memory;
    for (const Pattern& pattern : Patterns)
        for (unsigned int i = 0; i < pattern.count; ++i) {
            void* allocation = MPHeap::Alloc(nullptr, pattern.size);
            EXPECT_NE(allocation, nullptr);
            *static_cast<void**>(allocation) = allocation;
            memory.push_back(allocation);
        }
    std::shuffle(memory.begin(), memory.end(), random);
    return memory;
}

bool IntactAndFree(std::vector<void*>& memory, std::size_t from, std::size_t to)
{
    bool intact = true;
    for (std::size_t i = from; i < to; ++i) {
        intact = intact && *static_cast<void**>(memory[i]) == memory[i];
        MPHeap::Free(nullptr, memory[i]);
    }
    return intact;
}

class HeapReleaseTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Testing::ResetAll();
        void* probe = MPHeap::Alloc(nullptr, 64);
        const bool fromSlabs = Testing::HeapSlabBytes() != 0;
        MPHeap::Free(nullptr, probe);
        if (!fromSlabs)
            GTEST_SKIP() << "this build's heaps hand every allocation to malloc";
        MPHeap::ReleaseThreadCache();
        before_ = Testing::HeapSlabBytes();
    }
    void TearDown() override { Testing::ResetAll(); }

    long long before_ = 0;
};

TEST_F(HeapReleaseTest, EmptySlabsGoBackOnceEverythingIsFreedAndTheCacheReleased)
{
    std::mt19937 random(16);
    std::vector<void*> memory = AllocateAll(random);
    EXPECT_GT(Testing::HeapSlabBytes() - before_, 16 * 1024 * 1024) << "the allocations took no new slabs";

    // Half freed: live data stays where it is whatever the depot gives back meanwhile.
    const std::size_t half = memory.size() / 2;
    EXPECT_TRUE(IntactAndFree(memory, 0, half));
    MPHeap::ReleaseThreadCache();
    EXPECT_TRUE(IntactAndFree(memory, half, memory.size())) << "a live allocation was overwritten";
    MPHeap::ReleaseThreadCache();
    EXPECT_LE(Testing::HeapSlabBytes(), before_ + Slack);
}

TEST_F(HeapReleaseTest, SlotsGivenBackAreHandedOutAgainWhole)
{
    // Several rounds of allocating everything and freeing it in a new order: slabs go
    // back and come again, and every allocation holds what was written into it.
    std::mt19937 random(17);
    for (int round = 0; round < 4; ++round) {
        std::vector<void*> memory = AllocateAll(random);
        const std::size_t third = memory.size() / 3;
        ASSERT_TRUE(IntactAndFree(memory, 0, third)) << "round " << round;
        MPHeap::ReleaseThreadCache();
        std::vector<void*> more = AllocateAll(random);
        ASSERT_TRUE(IntactAndFree(memory, third, memory.size())) << "round " << round;
        ASSERT_TRUE(IntactAndFree(more, 0, more.size())) << "round " << round;
        MPHeap::ReleaseThreadCache();
    }
}

TEST_F(HeapReleaseTest, APoolWorkerThatGoesIdleGivesItsCacheBack)
{
    ThreadPool::_Handle* pool = ThreadPool::CreateHandle(1);
    ASSERT_NE(pool, nullptr);
    struct Work {
        std::atomic<bool> done { false };
        std::atomic<bool> intact { false };
        long long grown = 0;
        long long before = 0;
    } work;
    work.before = before_;
    auto run = +[](unsigned int, unsigned int, void* context) {
        Work& work = *static_cast<Work*>(context);
        std::mt19937 random(18);
        std::vector<void*> memory = AllocateAll(random);
        work.grown = Testing::HeapSlabBytes() - work.before;
        work.intact = IntactAndFree(memory, 0, memory.size());
        work.done = true;
    };
    ASSERT_TRUE(ThreadPool::QueueWorkItem(pool, run, 0, 0, &work));
    ASSERT_TRUE(Eventually([&] { return work.done.load(); }));
    EXPECT_TRUE(work.intact.load());
    EXPECT_GT(work.grown, 16 * 1024 * 1024) << "the allocations took no new slabs";
    // Nothing more to do: the worker's cache goes back and the slabs with it.
    EXPECT_TRUE(Eventually([&] { return Testing::HeapSlabBytes() <= before_ + Slack; }))
        << Testing::HeapSlabBytes() - before_ << " bytes of slabs still held";
    ThreadPool::DestroyHandle(pool);
}

} // namespace
