// The chunked byte stream.
#include <gtest/gtest.h>

#include <deque>
#include <random>
#include <vector>

#include "System/Stream.h"
#include "System/TestSwitches.h"

namespace {

using namespace Halvrin::System;
using Testing::Heap;

// Makes bytes that depend on seed and position. Without the index / 251 term the sequence would
// repeat every 256 bytes, and data displaced by 256 would still compare equal. With seed 1, index
// 0 gives 131 and index 256 gives 131 + 1792 + 1, which is 132 as a byte.
std::vector<char> Pattern(std::size_t size, unsigned int seed)
{
    std::vector<char> bytes(size);
    for (std::size_t index = 0; index < size; ++index)
        bytes[index] = static_cast<char>(seed * 131 + index * 7 + index / 251);
    return bytes;
}

// Gives each test a fresh stream and turns a leaked allocation into a test failure.
class StreamTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Testing::ResetAll();
        // Counted before the stream exists, so the handle itself must also be gone by TearDown,
        // not just its data.
        liveBefore_ = Testing::LiveHeapAllocations();
        stream_ = Stream::CreateHandle();
        ASSERT_NE(stream_, nullptr);
    }
    void TearDown() override
    {
        // The stream must go before the count is compared. GoogleTest runs TearDown even when the
        // assertion in SetUp failed, so this may get a null handle.
        Stream::DestroyHandle(stream_);
        Testing::ResetAll();
        EXPECT_EQ(Testing::LiveHeapAllocations(), liveBefore_) << "chunks leaked";
    }

    unsigned int Write(const std::vector<char>& bytes)
    {
        return Stream::Write(stream_, bytes.data(), static_cast<unsigned int>(bytes.size()));
    }
    std::vector<char> Read(unsigned int size)
    {
        std::vector<char> bytes(size);
        // Cut to the count that Read returned, so comparing the vectors checks the length and the
        // bytes together. An empty vector means that nothing was read.
        bytes.resize(Stream::Read(stream_, bytes.data(), size));
        return bytes;
    }
    std::vector<char> Peek(unsigned int size)
    {
        std::vector<char> bytes(size);
        bytes.resize(Stream::Peek(stream_, bytes.data(), size));
        return bytes;
    }

    Stream::_Handle* stream_ = nullptr;

private:
    long liveBefore_ = 0;
};

TEST(StreamNullTest, NullStreamDoesNothing)
{
    char buffer[4] = {};
    EXPECT_EQ(Stream::Write(nullptr, buffer, 4), 0u);
    EXPECT_FALSE(Stream::Clear(nullptr));
    EXPECT_EQ(Stream::GetSize(nullptr), 0u);
    EXPECT_EQ(Stream::Read(nullptr, buffer, 4), 0u);
    EXPECT_EQ(Stream::Peek(nullptr, buffer, 4), 0u);
    EXPECT_EQ(Stream::Skip(nullptr, 4), 0u);
    Stream::DestroyHandle(nullptr);
}

TEST_F(StreamTest, WritesAcrossChunkBoundariesReadBackInOrder)
{
    std::vector<char> all;
    for (unsigned int part = 0; part < 5; ++part) {
        // Each part has its own seed, so parts that come back swapped or repeated do not compare
        // equal.
        const std::vector<char> bytes = Pattern(3000, part);
        EXPECT_EQ(Write(bytes), 3000u);
        all.insert(all.end(), bytes.begin(), bytes.end());
    }
    EXPECT_EQ(Stream::GetSize(stream_), 15000u);
    EXPECT_EQ(Read(20000), all) << "a read larger than the stream returns what there is";
    EXPECT_EQ(Stream::GetSize(stream_), 0u);
    EXPECT_TRUE(Read(10).empty());
}

TEST_F(StreamTest, PeekReadAndSkipTakePartsFromTheFront)
{
    const std::vector<char> bytes = Pattern(10000, 1);
    ASSERT_EQ(Write(bytes), 10000u);

    EXPECT_EQ(Peek(5000), std::vector<char>(bytes.begin(), bytes.begin() + 5000));
    EXPECT_EQ(Stream::GetSize(stream_), 10000u) << "Peek consumed";
    EXPECT_EQ(Read(4100), std::vector<char>(bytes.begin(), bytes.begin() + 4100));
    EXPECT_EQ(Stream::Skip(stream_, 4000), 4000u);
    // Read took 4100 bytes and Skip 4000, so the front is now at offset 8100 and 10000 - 8100 =
    // 1900 bytes remain. The Peek before them must not have moved it.
    EXPECT_EQ(Peek(100), std::vector<char>(bytes.begin() + 8100, bytes.begin() + 8200));
    EXPECT_EQ(Stream::GetSize(stream_), 1900u);
    EXPECT_EQ(Stream::Skip(stream_, 5000), 1900u) << "Skip past the end takes what there is";
    EXPECT_EQ(Stream::GetSize(stream_), 0u);

    // Zero-length and null-buffer calls take nothing.
    ASSERT_EQ(Write(bytes), 10000u);
    EXPECT_EQ(Stream::Write(stream_, nullptr, 0), 0u);
    EXPECT_EQ(Stream::Write(stream_, nullptr, 10), 0u);
    EXPECT_EQ(Stream::Read(stream_, nullptr, 10), 0u);
    EXPECT_EQ(Stream::Peek(stream_, nullptr, 10), 0u);
    EXPECT_EQ(Stream::Skip(stream_, 0), 0u);
    // The stream was refilled before these calls so that one which consumed or appended anything
    // would change this size.
    EXPECT_EQ(Stream::GetSize(stream_), 10000u);
}

TEST_F(StreamTest, LargeWritesReadBackInOddPieces)
{
    const std::vector<char> first = Pattern(1 << 20, 2);
    const std::vector<char> second = Pattern(70000, 3);
    // Ten bytes go in first and are skipped below, so the large data starts behind an offset
    // instead of at the very front.
    ASSERT_EQ(Write(Pattern(10, 4)), 10u);
    ASSERT_EQ(Write(first), first.size());
    ASSERT_EQ(Write(second), second.size());
    EXPECT_EQ(Stream::Skip(stream_, 10), 10u);

    std::vector<char> back;
    while (Stream::GetSize(stream_) > 0) {
        // The size divides neither write evenly, so pieces straddle the join between them. The
        // 1118576 bytes take 90 full reads and a last one of 7526.
        const std::vector<char> piece = Read(12345);
        // Stops the test if Read returns nothing while GetSize still reports bytes; the loop would
        // otherwise run forever.
        ASSERT_FALSE(piece.empty());
        back.insert(back.end(), piece.begin(), piece.end());
    }
    std::vector<char> expected = first;
    expected.insert(expected.end(), second.begin(), second.end());
    EXPECT_EQ(back, expected);
}

TEST_F(StreamTest, ClearEmptiesAndTheStreamStaysUsable)
{
    ASSERT_EQ(Write(Pattern(20000, 5)), 20000u);
    EXPECT_TRUE(Stream::Clear(stream_));
    EXPECT_EQ(Stream::GetSize(stream_), 0u);
    EXPECT_TRUE(Read(10).empty());
    // Clearing a stream that is already empty still succeeds; false is what a null stream gets.
    EXPECT_TRUE(Stream::Clear(stream_));

    // A different seed from the cleared data, so old bytes that resurface would not match.
    const std::vector<char> bytes = Pattern(6000, 6);
    ASSERT_EQ(Write(bytes), 6000u);
    EXPECT_EQ(Read(6000), bytes);
}

TEST_F(StreamTest, OutOfMemoryAppendsWhatFits)
{
    const std::vector<char> head = Pattern(100, 7);
    ASSERT_EQ(Write(head), 100u);
    // Armed after the first write, so the failure hits while the stream already holds 100 bytes
    // that must survive it.
    Testing::FailNextAllocations(Heap::MPHeap, 1);
    const std::vector<char> more = Pattern(50000, 8);
    const unsigned int written = Write(more);
    // How much fits is left open, and even 0 passes. What must hold is that the returned count,
    // the size and the bytes read back agree.
    EXPECT_LT(written, more.size());
    EXPECT_EQ(Stream::GetSize(stream_), 100 + written);

    std::vector<char> expected = head;
    expected.insert(expected.end(), more.begin(), more.begin() + written);
    EXPECT_EQ(Read(100000), expected) << "a short write must leave whole, ordered bytes";
    EXPECT_EQ(Write(more), more.size()) << "the stream works again once memory is back";
}

TEST_F(StreamTest, CreateFailsWhenMemoryIsExhausted)
{
    // The fixture's stream exists by now, so the failure hits the second handle. The leak check in
    // TearDown then shows whether the failed creation left anything allocated.
    Testing::FailNextAllocations(Heap::MPHeap, 1);
    EXPECT_EQ(Stream::CreateHandle(), nullptr);
}

// Random writes, reads, peeks, skips and clears, checked step by step against a deque.
TEST_F(StreamTest, BehavesLikeADequeOfBytes)
{
    // A fixed seed makes each run take the same steps, so a reported step number can be
    // reproduced.
    std::mt19937 random(20240601);
    std::deque<char> model;
    std::vector<char> buffer;
    unsigned int seed = 0;
    for (int step = 0; step < 3000; ++step) {
        // Out of 100: 40 writes, 25 reads, 20 peeks, 14 skips and 1 clear. Clears are rare so that
        // the stream has time to grow.
        const unsigned int choice = random() % 100;
        // Sizes from tiny to several chunks, skewed towards small.
        const unsigned int size = random() % 4 == 0 ? random() % 20000 : random() % 300;
        if (choice < 40) {
            // The size can be 0, in which case the write must return 0. The new seed makes
            // neighbouring writes differ.
            const std::vector<char> bytes = Pattern(size, ++seed);
            ASSERT_EQ(Write(bytes), size);
            model.insert(model.end(), bytes.begin(), bytes.end());
        } else if (choice < 65) {
            const std::vector<char> bytes = Read(size);
            const std::size_t expected = std::min<std::size_t>(size, model.size());
            // Must come before std::equal, which would run past the end of the model if Read
            // returned more bytes than it holds.
            ASSERT_EQ(bytes.size(), expected) << "step " << step;
            ASSERT_TRUE(std::equal(bytes.begin(), bytes.end(), model.begin())) << "step " << step;
            model.erase(model.begin(), model.begin() + expected);
        } else if (choice < 85) {
            const std::vector<char> bytes = Peek(size);
            ASSERT_EQ(bytes.size(), std::min<std::size_t>(size, model.size())) << "step " << step;
            ASSERT_TRUE(std::equal(bytes.begin(), bytes.end(), model.begin())) << "step " << step;
        } else if (choice < 99) {
            const std::size_t expected = std::min<std::size_t>(size, model.size());
            ASSERT_EQ(Stream::Skip(stream_, size), expected) << "step " << step;
            model.erase(model.begin(), model.begin() + expected);
        } else {
            ASSERT_TRUE(Stream::Clear(stream_));
            model.clear();
        }
        // Compared after every step, so a wrong size is reported at the operation that caused it
        // and not at a later read.
        ASSERT_EQ(Stream::GetSize(stream_), model.size()) << "step " << step;
    }
}

} // namespace
