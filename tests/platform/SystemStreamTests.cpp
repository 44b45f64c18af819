// The chunked byte stream.
#include <gtest/gtest.h>

#include <deque>
#include <random>
#include <vector>

#include "System/SmartHeap.h"
#include "System/Stream.h"
#include "System/TestSwitches.h"

namespace {

using namespace Halvrin::System;
using Testing::Heap;

// Each byte mixes the seed with its place. The term index * 7 alone would repeat every 256 bytes;
// index / 251 shifts it, so data moved by a whole period still shows. For seed 1, byte 0 is 131
// and byte 256 is 131 + 1792 + 1, which is 132 modulo 256.
std::vector<char> Pattern(std::size_t size, unsigned int seed)
{
    std::vector<char> bytes(size);
    for (std::size_t index = 0; index < size; ++index)
        bytes[index] = static_cast<char>(seed * 131 + index * 7 + index / 251);
    return bytes;
}

// Gives each test a fresh stream and checks afterwards that the heap is back at its earlier count.
// The helpers turn the stream's returned counts into vector lengths, so one comparison checks both
// count and content.
class StreamTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Testing::ResetAll();
        // Counted before the stream exists, so that the stream's own allocations must be gone
        // again in TearDown too.
        liveBefore_ = Testing::LiveHeapAllocations();
        stream_ = Stream::CreateHandle();
        ASSERT_NE(stream_, nullptr);
    }
    void TearDown() override
    {
        // Has to come before the count is compared. It also runs when SetUp failed and stream_ is
        // null, which DestroyHandle accepts.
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
        // Cut down to the count that Read returned: asking for 20000 of 15000 bytes gives a vector
        // of 15000, and an empty stream gives an empty one.
        bytes.resize(Stream::Read(stream_, bytes.data(), size));
        return bytes;
    }
    std::vector<char> Peek(unsigned int size)
    {
        std::vector<char> bytes(size);
        bytes.resize(Stream::Peek(stream_, bytes.data(), size));
        return bytes;
    }

    // Appends `bytes` as a block of their own, handed to the stream uncopied. The block
    // is `extra` bytes larger than what is appended.
    unsigned int WriteBlock(const std::vector<char>& bytes, unsigned int extra = 0)
    {
        const auto size = static_cast<unsigned int>(bytes.size());
        SmartHeap::_Block* block = SmartHeap::Alloc(size + extra);
        // A failed allocation looks like a refusal to the caller, whose comparison with the size
        // then fails.
        if (block == nullptr)
            return 0;
        std::copy(bytes.begin(), bytes.end(), reinterpret_cast<char*>(block));
        const unsigned int written = Stream::WriteBlock(stream_, block, size);
        if (written == 0)
            SmartHeap::Free(block); // refused: the use is still ours
        return written;
    }

    // A test that destroys this handle itself must put another one here, since TearDown destroys
    // whatever it finds.
    Stream::_Handle* stream_ = nullptr;

private:
    long liveBefore_ = 0;
};

TEST(StreamNullTest, NullStreamDoesNothing)
{
    // A valid buffer and a non-zero size leave the null stream as the only reason to refuse.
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
        // A seed for each part makes swapped or repeated parts visible, which equal contents would
        // hide.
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
    // Starts at byte 0 again, the same place as the Peek before it. From here the front moves to
    // 4100, then with the skip to 8100, which leaves 1900 of the 10000 bytes.
    EXPECT_EQ(Read(4100), std::vector<char>(bytes.begin(), bytes.begin() + 4100));
    EXPECT_EQ(Stream::Skip(stream_, 4000), 4000u);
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
    EXPECT_EQ(Stream::GetSize(stream_), 10000u);
}

TEST_F(StreamTest, LargeWritesReadBackInOddPieces)
{
    const std::vector<char> first = Pattern(1 << 20, 2);
    const std::vector<char> second = Pattern(70000, 3);
    // These ten bytes keep the large write from starting on an empty stream. They are skipped
    // below, so the reads begin ten bytes into what was stored.
    ASSERT_EQ(Write(Pattern(10, 4)), 10u);
    ASSERT_EQ(Write(first), first.size());
    ASSERT_EQ(Write(second), second.size());
    EXPECT_EQ(Stream::Skip(stream_, 10), 10u);

    std::vector<char> back;
    // The two large writes make 1118576 bytes: 90 reads of 12345 and a last one of 7526, so the
    // pieces do not line up with the writes.
    while (Stream::GetSize(stream_) > 0) {
        const std::vector<char> piece = Read(12345);
        // Ends the test if Read gives nothing while GetSize still reports bytes; the loop would
        // otherwise never finish.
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
    // Clearing a stream that is already empty succeeds as well.
    EXPECT_TRUE(Stream::Clear(stream_));

    const std::vector<char> bytes = Pattern(6000, 6);
    ASSERT_EQ(Write(bytes), 6000u);
    EXPECT_EQ(Read(6000), bytes);
}

TEST_F(StreamTest, OutOfMemoryAppendsWhatFits)
{
    const std::vector<char> head = Pattern(100, 7);
    ASSERT_EQ(Write(head), 100u);
    // Set only after the head is stored, so that the failure falls into the second write.
    Testing::FailNextAllocations(Heap::MPHeap, 1);
    const std::vector<char> more = Pattern(50000, 8);
    const unsigned int written = Write(more);
    // How much fits is left open, zero included; the checks below work from the returned count and
    // require exactly that many leading bytes of the write.
    EXPECT_LT(written, more.size());
    EXPECT_EQ(Stream::GetSize(stream_), 100 + written);

    std::vector<char> expected = head;
    expected.insert(expected.end(), more.begin(), more.begin() + written);
    EXPECT_EQ(Read(100000), expected) << "a short write must leave whole, ordered bytes";
    EXPECT_EQ(Write(more), more.size()) << "the stream works again once memory is back";
}

TEST_F(StreamTest, CreateFailsWhenMemoryIsExhausted)
{
    // The fixture's stream was made before this, so the failure meets the new handle. Nothing is
    // created, so there is nothing to destroy.
    Testing::FailNextAllocations(Heap::MPHeap, 1);
    EXPECT_EQ(Stream::CreateHandle(), nullptr);
}

TEST_F(StreamTest, BlocksAppendedUncopiedReadBackAmongCopiedBytes)
{
    // Block counts are compared with this starting value, so blocks alive for other reasons do not
    // matter.
    const long blocksBefore = Testing::LiveBlocks();
    std::vector<char> all;
    const auto append = [&](const std::vector<char>& bytes, bool asBlock) {
        // A failed assertion leaves only the lambda, not the test. Blocks are 100 bytes larger
        // than their contents, so a read that ran into the unused tail would differ from the
        // expected bytes.
        ASSERT_EQ(asBlock ? WriteBlock(bytes, 100) : Write(bytes), bytes.size());
        all.insert(all.end(), bytes.begin(), bytes.end());
    };
    append(Pattern(3000, 1), true);
    append(Pattern(5000, 2), false); // copied after a block: a chunk of its own
    append(Pattern(4096, 3), true);
    append(Pattern(1, 4), true);
    append(Pattern(70, 5), false);
    EXPECT_EQ(Testing::LiveBlocks(), blocksBefore + 3) << "the stream holds a use of every block";
    EXPECT_EQ(Stream::GetSize(stream_), all.size());
    // Covers the first block (3000) and the copied bytes (5000), and ends 1000 bytes into the
    // second block.
    EXPECT_EQ(Peek(9000), std::vector<char>(all.begin(), all.begin() + 9000));

    std::vector<char> back;
    // 12167 bytes in steps of 777: 15 full reads and one of 512, with pieces that span blocks and
    // copied bytes.
    while (Stream::GetSize(stream_) > 0) {
        const std::vector<char> piece = Read(777);
        ASSERT_FALSE(piece.empty());
        back.insert(back.end(), piece.begin(), piece.end());
    }
    EXPECT_EQ(back, all);
    EXPECT_EQ(Testing::LiveBlocks(), blocksBefore) << "a consumed block goes back";

    // A block that is the whole stream, read in one go, leaves nothing behind, and the
    // stream takes copies and blocks again afterwards.
    append(Pattern(4096, 6), true);
    EXPECT_EQ(Read(4096), Pattern(4096, 6));
    EXPECT_EQ(Testing::LiveBlocks(), blocksBefore);
    all.clear();
    append(Pattern(10, 7), false);
    append(Pattern(20, 8), true);
    EXPECT_EQ(Read(100), all);
}

TEST_F(StreamTest, ClearAndDestroyGiveBlocksBack)
{
    const long blocksBefore = Testing::LiveBlocks();
    ASSERT_EQ(WriteBlock(Pattern(2000, 1)), 2000u);
    ASSERT_EQ(Write(Pattern(10, 2)), 10u);
    ASSERT_EQ(WriteBlock(Pattern(2000, 3)), 2000u);
    // Uses up the first block and five of the ten copied bytes. Only the last block is still held,
    // hence the one left in the count; Clear must give that one back unread.
    EXPECT_EQ(Stream::Skip(stream_, 2005), 2005u);
    EXPECT_EQ(Testing::LiveBlocks(), blocksBefore + 1);
    EXPECT_TRUE(Stream::Clear(stream_));
    EXPECT_EQ(Testing::LiveBlocks(), blocksBefore);

    ASSERT_EQ(WriteBlock(Pattern(2000, 4)), 2000u);
    Stream::DestroyHandle(stream_);
    // Replaces the destroyed handle, which TearDown would otherwise destroy a second time.
    stream_ = Stream::CreateHandle();
    ASSERT_NE(stream_, nullptr);
    EXPECT_EQ(Testing::LiveBlocks(), blocksBefore) << "destroying the stream gives its blocks back";
}

TEST_F(StreamTest, RefusedBlockStaysTheCallers)
{
    SmartHeap::_Block* block = SmartHeap::Alloc(100);
    ASSERT_NE(block, nullptr);
    struct Case {
        const char* what;
        Stream::_Handle* stream;
        SmartHeap::_Block* block;
        unsigned int size;
    };
    // Each row has a single fault, so no refusal can hide behind another. The block holds 100
    // bytes, which makes 101 the smallest size that is too large.
    const Case cases[] = {
        { "null stream", nullptr, block, 10 },
        { "null block", stream_, nullptr, 10 },
        { "size 0", stream_, block, 0 },
        { "size beyond the block", stream_, block, 101 },
    };
    for (const Case& c : cases)
        EXPECT_EQ(Stream::WriteBlock(c.stream, c.block, c.size), 0u) << c.what;

    // The arguments are valid now, so only the failed allocation can cause the refusal; the stream
    // must stay empty and the block untouched.
    Testing::FailNextAllocations(Heap::MPHeap, 1);
    EXPECT_EQ(Stream::WriteBlock(stream_, block, 100), 0u) << "no memory for the chunk's record";
    EXPECT_EQ(Stream::GetSize(stream_), 0u);
    // Still the caller's single use: freeing it once frees it.
    const long blocksBefore = Testing::LiveBlocks();
    SmartHeap::Free(block);
    EXPECT_EQ(Testing::LiveBlocks(), blocksBefore - 1);
}

// Random writes, reads, peeks, skips and clears, checked step by step against a deque.
class StreamModelTest : public StreamTest, public ::testing::WithParamInterface<bool> { };

// With the parameter set, a quarter of the appends hand over blocks uncopied.
TEST_P(StreamModelTest, BehavesLikeADequeOfBytes)
{
    const bool withBlocks = GetParam();
    // A fixed seed repeats the same sequence in each run, so a reported step number can be reached
    // again.
    std::mt19937 random(20240601);
    std::deque<char> model;
    std::vector<char> buffer;
    unsigned int seed = 0;
    for (int step = 0; step < 3000; ++step) {
        // Out of 100: 40 appends, 25 reads, 20 peeks, 14 skips and 1 clear. Appends lead, so the
        // stream tends to hold data between the rare clears.
        const unsigned int choice = random() % 100;
        // Sizes from tiny to several chunks, skewed towards small.
        const unsigned int size = random() % 4 == 0 ? random() % 20000 : random() % 300;
        if (choice < 40) {
            const std::vector<char> bytes = Pattern(size, ++seed);
            // Size 0 can be drawn, but WriteBlock refuses it, so such an append goes through
            // Write, which returns 0 as well.
            const bool asBlock = withBlocks && size > 0 && seed % 4 == 0;
            // The spare room varies with the seed: seed 4 gives 1000 bytes, seed 8 gives 2000 and
            // seed 12 none.
            ASSERT_EQ(asBlock ? WriteBlock(bytes, seed % 3 * 1000) : Write(bytes), size);
            model.insert(model.end(), bytes.begin(), bytes.end());
        } else if (choice < 65) {
            const std::vector<char> bytes = Read(size);
            const std::size_t expected = std::min<std::size_t>(size, model.size());
            // Must precede the comparison of contents, which walks the model for as many bytes as
            // were read and would run past its end if there were too many.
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
        // Checked after every kind of step, so a peek that consumed or a skip that miscounted
        // fails at once.
        ASSERT_EQ(Stream::GetSize(stream_), model.size()) << "step " << step;
    }
}

// Runs the model once with copies only and once with blocks mixed in, each under a readable name.
INSTANTIATE_TEST_SUITE_P(CopiedOrBlocks, StreamModelTest, ::testing::Bool(),
    [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "WithBlocks" : "CopiedOnly"; });

} // namespace
