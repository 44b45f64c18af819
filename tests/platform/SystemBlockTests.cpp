// Reference-counted data blocks of the SmartHeap.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <ostream>
#include <thread>
#include <vector>

#include "System/SmartHeap.h"
#include "System/TestSwitches.h"

namespace {

using namespace Halvrin::System;
using SmartHeap::_Block;
using Testing::Heap;

// Fixture that measures each test against the number of blocks alive when it began, so blocks that
// outlive other code do not disturb the counts. A test has to give back every use it takes,
// including those from Copy and Realloc, or TearDown reports a leak.
class BlockTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Testing::ResetAll();
        liveBefore_ = Testing::LiveBlocks();
    }
    void TearDown() override
    {
        // Runs after a test that stopped at a failed ASSERT too, so failures it had still pending
        // do not reach the next test.
        Testing::ResetAll();
        EXPECT_EQ(Testing::LiveBlocks(), liveBefore_) << "blocks leaked";
    }
    long Live() const { return Testing::LiveBlocks() - liveBefore_; }

private:
    long liveBefore_ = 0;
};

// The block's address is also the address of its first data byte; there is no offset to add.
char* Data(_Block* block)
{
    return reinterpret_cast<char*>(block);
}

// Byte values depend only on the index: 3, 10, 17 and so on, wrapping at 256, so index 37 gives
// 262 and stores 6. The start of a long fill therefore equals a shorter fill, which lets the
// Realloc test check just the leading bytes.
void Fill(_Block* block, unsigned int size)
{
    for (unsigned int index = 0; index < size; ++index)
        Data(block)[index] = static_cast<char>(index * 7 + 3);
}

bool Holds(_Block* block, unsigned int size)
{
    for (unsigned int index = 0; index < size; ++index) {
        // The cast must match the one in Fill: without it, index 37 would compare 6 with 262 and
        // fail.
        if (Data(block)[index] != static_cast<char>(index * 7 + 3))
            return false;
    }
    return true;
}

class BlockSizeTest : public BlockTest, public ::testing::WithParamInterface<unsigned int> { };

TEST_P(BlockSizeTest, AllocGivesAnAlignedWritableBlockOfThatSize)
{
    const unsigned int size = GetParam();
    // Size 0 must also give a real block: not null, counted as live, and needing its own Free.
    _Block* block = SmartHeap::Alloc(size);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % 16, 0u);
    EXPECT_EQ(SmartHeap::GetSize(block), size);
    EXPECT_EQ(Live(), 1);
    Fill(block, size);
    EXPECT_TRUE(Holds(block, size));
    SmartHeap::Free(block);
    EXPECT_EQ(Live(), 0);
}

INSTANTIATE_TEST_SUITE_P(Sizes, BlockSizeTest, ::testing::Values(0u, 1u, 16u, 4000u, 32752u, 32768u, 100000u));

TEST_F(BlockTest, NullBlocks)
{
    EXPECT_EQ(SmartHeap::GetSize(nullptr), 0u);
    EXPECT_EQ(SmartHeap::Copy(nullptr), nullptr);
    SmartHeap::Free(nullptr);
    EXPECT_EQ(Live(), 0);
}

TEST_F(BlockTest, CopyAddsAUseOfTheSameContents)
{
    _Block* block = SmartHeap::Alloc(300);
    ASSERT_NE(block, nullptr);
    Fill(block, 300);
    // Copy hands out the same address with one more use, so every Copy needs a Free of its own.
    _Block* copy = SmartHeap::Copy(block);
    EXPECT_EQ(copy, block);
    SmartHeap::Free(block);
    EXPECT_EQ(Live(), 1) << "the copy's use keeps the block";
    EXPECT_TRUE(Holds(copy, 300));
    EXPECT_EQ(SmartHeap::GetSize(copy), 300u);
    SmartHeap::Free(copy);
    EXPECT_EQ(Live(), 0);
}

TEST_F(BlockTest, UsesGivenBackOnManyThreadsFreeTheBlockOnce)
{
    constexpr int kThreads = 8;
    constexpr int kCopiesPerThread = 1000;
    for (int round = 0; round < 20; ++round) {
        _Block* block = SmartHeap::Alloc(64);
        ASSERT_NE(block, nullptr);
        Fill(block, 64);
        std::vector<std::thread> threads;
        for (int thread = 0; thread < kThreads; ++thread) {
            // The main thread holds its use until all threads are joined, so no worker can drop
            // the last one. At the peak up to 8 * 1000 + 1 = 8001 uses exist.
            threads.emplace_back([block] {
                std::vector<_Block*> copies;
                for (int copy = 0; copy < kCopiesPerThread; ++copy)
                    copies.push_back(SmartHeap::Copy(block));
                for (_Block* copy : copies)
                    SmartHeap::Free(copy);
            });
        }
        for (std::thread& thread : threads)
            thread.join();
        // A lost increment would free the block too early and show here or in the contents; a lost
        // decrement would keep it alive past the final Free below.
        EXPECT_EQ(Live(), 1);
        EXPECT_TRUE(Holds(block, 64));
        SmartHeap::Free(block);
        EXPECT_EQ(Live(), 0);
    }
}

struct ReallocCase {
    unsigned int from;
    unsigned int to;
    bool shared; // another use of the block exists
    bool staysPut; // the block must not move
};

// GoogleTest finds this by argument-dependent lookup and uses it to show the parameter, so it must
// stay in the namespace of ReallocCase.
void PrintTo(const ReallocCase& test, std::ostream* out)
{
    *out << test.from << " -> " << test.to << (test.shared ? ", shared" : "") << (test.staysPut ? ", in place" : "");
}

class BlockReallocTest : public BlockTest, public ::testing::WithParamInterface<ReallocCase> { };

TEST_P(BlockReallocTest, KeepsTheLeadingBytes)
{
    const ReallocCase& test = GetParam();
    _Block* block = SmartHeap::Alloc(test.from);
    ASSERT_NE(block, nullptr);
    Fill(block, test.from);
    _Block* other = test.shared ? SmartHeap::Copy(block) : nullptr;

    // On success the caller's use of the old pointer is spent, and from here on only the result
    // may be freed. A second use held in `other` is untouched.
    _Block* resized = SmartHeap::Realloc(block, test.to);
    ASSERT_NE(resized, nullptr);
    EXPECT_EQ(SmartHeap::GetSize(resized), test.to);
    // Only the bytes common to both sizes are defined: 10 for 1000 -> 10 as well as for 10 ->
    // 100000, and none when either size is 0.
    EXPECT_TRUE(Holds(resized, std::min(test.from, test.to)));
    if (test.staysPut) {
        EXPECT_EQ(resized, block);
    }
    if (test.shared) {
        EXPECT_NE(resized, block) << "a shared block changed under its other user";
        EXPECT_EQ(SmartHeap::GetSize(other), test.from);
        EXPECT_TRUE(Holds(other, test.from));
        EXPECT_EQ(Live(), 2);
        SmartHeap::Free(other);
    }
    EXPECT_EQ(Live(), 1);
    // Writes up to the new size, so a block that reports its growth without having the room can be
    // noticed.
    Fill(resized, test.to);
    SmartHeap::Free(resized);
}

INSTANTIATE_TEST_SUITE_P(Cases, BlockReallocTest,
    ::testing::Values(ReallocCase { 10, 12, false, false }, // may grow within its slot
        ReallocCase { 1000, 10, false, true }, // shrinks in place
        ReallocCase { 100, 0, false, true }, // to nothing
        ReallocCase { 0, 100, false, false }, // from nothing
        ReallocCase { 10, 100000, false, false }, // outgrows its slot
        ReallocCase { 100000, 50, false, true }, ReallocCase { 1000, 10, true, false }, // shared: never in place
        ReallocCase { 100, 200000, true, false }));

TEST_F(BlockTest, ReallocOfNullAllocates)
{
    _Block* block = SmartHeap::Realloc(nullptr, 40);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(SmartHeap::GetSize(block), 40u);
    SmartHeap::Free(block);
}

TEST_F(BlockTest, FailedReallocLeavesTheOldBlock)
{
    _Block* block = SmartHeap::Alloc(100);
    ASSERT_NE(block, nullptr);
    Fill(block, 100);
    // Growing from 100 to 100000 needs new memory, so the pending failure strikes inside Realloc;
    // the caller must still own the old block afterwards.
    Testing::FailNextAllocations(Heap::SmartHeap, 1);
    EXPECT_EQ(SmartHeap::Realloc(block, 100000), nullptr);
    EXPECT_EQ(SmartHeap::GetSize(block), 100u);
    EXPECT_TRUE(Holds(block, 100));
    EXPECT_EQ(Live(), 1);

    _Block* copy = SmartHeap::Copy(block);
    Testing::FailNextAllocations(Heap::SmartHeap, 1);
    EXPECT_EQ(SmartHeap::Realloc(block, 50), nullptr) << "a shared block cannot shrink without a new one";
    SmartHeap::Free(copy);
    EXPECT_EQ(Live(), 1) << "the failed Realloc kept the caller's use";
    SmartHeap::Free(block);
}

TEST_F(BlockTest, AllocFailsWhileTheSwitchIsOn)
{
    Testing::FailNextAllocations(Heap::SmartHeap, 2);
    EXPECT_EQ(SmartHeap::Alloc(10), nullptr);
    EXPECT_EQ(SmartHeap::Alloc(1 << 20), nullptr);
    _Block* third = SmartHeap::Alloc(10);
    EXPECT_NE(third, nullptr);
    SmartHeap::Free(third);

    Testing::FailNextAllocationsOnAnyThread(Heap::SmartHeap, 1);
    // Starts out non-null, so the check below passes only if the thread's Alloc really stored
    // null.
    _Block* fromOtherThread = third;
    std::thread([&] { fromOtherThread = SmartHeap::Alloc(10); }).join();
    EXPECT_EQ(fromOtherThread, nullptr);
    EXPECT_EQ(Live(), 0);
}

} // namespace
