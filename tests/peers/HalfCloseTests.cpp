// A peer that sends a large stream and then shuts its sending side down: the end of
// the stream closes the link, but only after every byte before it has reached the
// read stream, in order. Several receives are kept outstanding, so their completions
// must be handed on in the order they were posted, the end included.
#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "LibraryEnd.h"
#include "Network/Link.h"
#include "RawSocket.h"
#include "Reliability.h"
#include "System/Stream.h"

namespace Halvrin::Testing {
namespace {

// Byte `offset` of the stream: position-dependent, so a lost, doubled or reordered
// piece shows.
unsigned char PatternAt(std::uint64_t offset)
{
    return static_cast<unsigned char>((offset * 131 + offset / 65521) & 0xFF);
}

// What the library's side took from its read stream, checked as it came.
struct StreamCheck {
    std::uint64_t checked = 0; // written only by the link's callbacks, which never overlap
    std::uint64_t firstMismatch = UINT64_MAX;
    std::atomic<std::uint64_t> atClose { 0 };
    std::atomic<bool> closed { false };

    void Drain(Net::Link::_Handle* link)
    {
        System::Stream::_Handle* stream = Net::Link::LockReadStream(link);
        unsigned char buffer[64 * 1024];
        for (unsigned int got; (got = System::Stream::Read(stream, buffer, sizeof(buffer))) > 0;) {
            for (unsigned int i = 0; i < got; ++i) {
                if (buffer[i] != PatternAt(checked + i) && firstMismatch == UINT64_MAX)
                    firstMismatch = checked + i;
            }
            checked += got;
        }
        Net::Link::UnlockReadStream(link);
    }
};

class HalfClosingPeer : public ::testing::TestWithParam<LibrarySide> { };

TEST_P(HalfClosingPeer, EveryByteReachesTheReadStreamBeforeTheLinkCloses)
{
    constexpr bool sanitized = HALVRIN_TEST_SCALE > 1;
    constexpr std::uint64_t megabyte = 1024 * 1024;
    const std::uint64_t total = Reliability::Count<std::uint64_t>((sanitized ? 16 : 100) * megabyte, 100 * megabyte);
    constexpr unsigned int receiveSize = 64 * 1024;
    constexpr int outstanding = 4;

    StreamCheck check;
    LinkHooks hooks;
    hooks.opened = [](Net::Link::_Handle* link) {
        for (int i = 0; i < outstanding; ++i)
            Net::Link::Recv(link, receiveSize);
    };
    hooks.received = [&check](Net::Link::_Handle* link) {
        check.Drain(link);
        Net::Link::Recv(link, receiveSize);
    };
    hooks.closed = [&check](Net::Link::_Handle* link) {
        // Whatever the stream still holds arrived before the close as well.
        check.Drain(link);
        check.atClose.store(check.checked);
        check.closed.store(true);
    };
    LibraryEnd end(GetParam(), hooks);
    ASSERT_TRUE(end.Ready());
    LibraryEnd::Connection connection = end.Open();
    ASSERT_NE(connection.link, nullptr);

    const auto started = std::chrono::steady_clock::now();
    bool sentAll = false;
    bool sawEnd = false;
    std::thread peer([&] {
        std::vector<unsigned char> data(1024 * 1024);
        for (std::uint64_t at = 0; at < total; at += data.size()) {
            const std::size_t size = static_cast<std::size_t>(std::min<std::uint64_t>(data.size(), total - at));
            for (std::size_t i = 0; i < size; ++i)
                data[i] = PatternAt(at + i);
            if (!connection.peer.SendAll(data.data(), size, Limit(std::chrono::milliseconds(60000))))
                return;
        }
        sentAll = connection.peer.ShutdownSending();
        // The library closes its side once it has seen the end.
        sawEnd = connection.peer.WaitForEnd(Limit(std::chrono::milliseconds(60000)));
    });
    const bool closed = end.WaitForClosed(1, Limit(std::chrono::milliseconds(120000)));
    peer.join();
    const long long milliseconds
        = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();

    Reliability::Figure("half-close, " + SideName(GetParam()),
        { { "bytes_sent", static_cast<long long>(total) },
            { "bytes_before_close", static_cast<long long>(check.atClose.load()) }, { "ms", milliseconds } });
    EXPECT_TRUE(sentAll);
    EXPECT_TRUE(closed) << "the end of the stream did not close the link";
    EXPECT_TRUE(sawEnd) << "the library did not close its side after the end";
    EXPECT_EQ(check.atClose.load(), total);
    EXPECT_EQ(check.firstMismatch, UINT64_MAX)
        << "the stream differs from what was sent at byte " << check.firstMismatch;
}

INSTANTIATE_TEST_SUITE_P(Links, HalfClosingPeer, ::testing::Values(LibrarySide::Acceptor, LibrarySide::Connector),
    [](const ::testing::TestParamInfo<LibrarySide>& info) { return SideName(info.param); });

} // namespace
} // namespace Halvrin::Testing
