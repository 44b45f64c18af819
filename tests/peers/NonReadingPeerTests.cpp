// A peer that never reads while the library sends to it for a while: what the link
// holds grows by what is queued and by nothing else, and closing the link gives all
// of it back.
#include <chrono>
#include <vector>

#include <gtest/gtest.h>

#include "LibraryEnd.h"
#include "Network/LinkConfig.h"
#include "Network/LinkExtensions.h"
#include "ProcessFigures.h"
#include "RawSocket.h"
#include "Reliability.h"
#include "System/TestSwitches.h"

namespace Halvrin::Testing {
namespace {

namespace Switches = ::Halvrin::System::Testing;

TEST(NonReadingPeer, MemoryGrowsByWhatIsQueuedAndClosingFreesIt)
{
    // The sanitizers keep memory of their own beside every allocation (shadow,
    // quarantine), so resident memory is measured but not held to a bound there.
    constexpr bool sanitized = HALVRIN_TEST_SCALE > 1;
    constexpr unsigned int chunk = 64 * 1024;
    constexpr long long megabyte = 1024 * 1024;
    const unsigned long long cap = Reliability::Count<unsigned long long>(64 * megabyte, 512 * megabyte);
    const auto sendingTime = Reliability::Duration(std::chrono::seconds(2));

    // Counted before the acceptor and its pool exist, so that once both are gone,
    // with every thread joined, the counts must be exactly what they were.
    const long blocksBefore = Switches::LiveBlocks();
    const long allocationsBefore = Switches::LiveHeapAllocations();
    unsigned long long sent = 0;
    unsigned long long queued = 0;
    long blocksAtPeak = 0;
    long long residentBefore = 0;
    long long residentAtPeak = 0;
    long long residentAfter = 0;
    bool blocksFreedByClose = false;
    {
        LibraryEnd end(LibrarySide::Acceptor, {});
        ASSERT_TRUE(end.Ready());
        LibraryEnd::Connection connection = end.Open([](RawSocket& peer) { peer.SetReceiveBuffer(4096); });
        ASSERT_NE(connection.link, nullptr);
        EXPECT_TRUE(Net::LinkConfig::SetValue(Net::Link::GetConfig(connection.link), "SendBufferSize", 4096));

        // Sends for a bounded time, or until the cap is queued: every Send copies its
        // chunk into a block of its own, which the link holds until it has written it.
        const std::vector<char> data(chunk, 'q');
        residentBefore = ResidentBytes();
        const auto deadline = std::chrono::steady_clock::now() + sendingTime;
        while (sent < cap && std::chrono::steady_clock::now() < deadline) {
            ASSERT_TRUE(Net::Link::Send(connection.link, data.data(), chunk));
            sent += chunk;
        }
        queued = Net::Link::GetQueuedBytes(connection.link);
        residentAtPeak = ResidentBytes();
        blocksAtPeak = Switches::LiveBlocks() - blocksBefore;

        // The blocks go back once the closed link is destroyed, which the test's
        // reference and the owner's delay until both are given back.
        ASSERT_TRUE(Net::Link::Close(connection.link));
        ASSERT_TRUE(end.WaitForClosed(1));
        end.ReleaseLink(connection.link);
        blocksFreedByClose = Eventually([&] { return Switches::LiveBlocks() == blocksBefore; });
        residentAfter = ResidentBytes();
    }
    const long blocksLeft = Switches::LiveBlocks() - blocksBefore;
    const long allocationsLeft = Switches::LiveHeapAllocations() - allocationsBefore;

    Reliability::Figure("non-reading peer",
        { { "sent_bytes", static_cast<long long>(sent) }, { "queued_bytes", static_cast<long long>(queued) },
            { "blocks_at_peak", blocksAtPeak }, { "rss_before_kb", residentBefore / 1024 },
            { "rss_peak_kb", residentAtPeak / 1024 }, { "rss_after_kb", residentAfter / 1024 },
            { "live_blocks_left", blocksLeft }, { "live_allocations_left", allocationsLeft } });

    // Nearly everything sent is still queued: the socket took no more than its buffers.
    EXPECT_LE(queued, sent);
    EXPECT_GE(queued + 8 * megabyte, sent) << "the socket took far more than its buffers hold";
    // One block per chunk still queued (the front one partly written), and no more.
    EXPECT_GE(blocksAtPeak, static_cast<long>(queued / chunk));
    EXPECT_LE(blocksAtPeak, static_cast<long>(queued / chunk) + 2);
    if (!sanitized) {
        EXPECT_LE(residentAtPeak - residentBefore,
            static_cast<long long>(queued) + static_cast<long long>(queued) / 4 + 16 * megabyte)
            << "resident memory grew well beyond what is queued";
    }
    EXPECT_TRUE(blocksFreedByClose) << "the closed link kept blocks";
    EXPECT_EQ(blocksLeft, 0);
    EXPECT_EQ(allocationsLeft, 0) << "heap allocations were left behind";
}

} // namespace
} // namespace Halvrin::Testing
