// Peers that send their whole request, end their sending side, and only then read the
// reply (what `nc -N`, HTTP/1.0-style clients and many scripts do). The library's end
// echoes; its link sees the end of the stream while most of the echo is still queued
// to the peer, and must write all of it before it closes. One link at a time with
// replies far larger than the socket buffers, and many links at once; without
// filters, through a filter that passes everything on, and through a filter that ends
// the stream itself at a marker while the peer's sending side stays open.
#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "LibraryEnd.h"
#include "Network/Link.h"
#include "PeerFilters.h"
#include "RawSocket.h"
#include "Reliability.h"
#include "System/Stream.h"

namespace Halvrin::Testing {
namespace {

constexpr unsigned int ReceiveSize = 64 * 1024;

// Byte `offset` of link `seed`'s request: never the marker byte, so only the marker
// sent last can end a stream at a filter.
unsigned char RequestByte(unsigned int seed, std::uint64_t offset)
{
    return static_cast<unsigned char>((offset * 131 + offset / 65521 + seed * 17) % 255);
}

LinkHooks EchoHooks()
{
    LinkHooks hooks;
    hooks.opened = [](Net::Link::_Handle* link) { Net::Link::Recv(link, ReceiveSize); };
    hooks.received = [](Net::Link::_Handle* link) {
        System::Stream::_Handle* stream = Net::Link::LockReadStream(link);
        std::vector<char> bytes(System::Stream::GetSize(stream));
        const unsigned int got = System::Stream::Read(stream, bytes.data(), static_cast<unsigned int>(bytes.size()));
        Net::Link::UnlockReadStream(link);
        if (got > 0)
            Net::Link::Send(link, bytes.data(), got);
        Net::Link::Recv(link, ReceiveSize);
    };
    return hooks;
}

// One peer's run: the request, its end, then the whole reply, checked byte for byte.
struct LateReader {
    unsigned int seed = 0;
    std::uint64_t size = 0;
    std::uint64_t replyBytes = 0;
    std::uint64_t firstMismatch = UINT64_MAX;
    bool requestSent = false;
    bool replyEnded = false;

    void Run(RawSocket& peer, bool endWithMarker)
    {
        std::vector<unsigned char> chunk(256 * 1024);
        for (std::uint64_t at = 0; at < size; at += chunk.size()) {
            const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), size - at));
            for (std::size_t i = 0; i < count; ++i)
                chunk[i] = RequestByte(seed, at + i);
            if (!peer.SendAll(chunk.data(), count, Limit(std::chrono::milliseconds(60000))))
                return;
        }
        if (endWithMarker) {
            const unsigned char marker = PeerFilterChain::Marker;
            requestSent = peer.SendAll(&marker, 1);
        } else {
            requestSent = peer.ShutdownSending();
        }
        for (;;) {
            const long got = peer.Receive(chunk.data(), chunk.size(), Limit(std::chrono::milliseconds(60000)));
            if (got <= 0) {
                replyEnded = got == 0;
                return;
            }
            for (long i = 0; i < got; ++i) {
                if (chunk[i] != RequestByte(seed, replyBytes + i) && firstMismatch == UINT64_MAX)
                    firstMismatch = replyBytes + i;
            }
            replyBytes += static_cast<std::uint64_t>(got);
        }
    }
};

struct LateReaderCase {
    LibrarySide side;
    PeerChain chain;
};

std::string NameOf(const LateReaderCase& c)
{
    return SideName(c.side) + "_" + ChainName(c.chain);
}

std::string CaseName(const ::testing::TestParamInfo<LateReaderCase>& info)
{
    return NameOf(info.param);
}

class PeerThatReadsLate : public ::testing::TestWithParam<LateReaderCase> {
protected:
    // Opens one link per size, runs every peer at once, and checks every reply.
    void RunPeers(const std::vector<std::uint64_t>& sizes, const std::string& figure)
    {
        PeerFilterChain chain(GetParam().chain);
        ASSERT_TRUE(GetParam().chain == PeerChain::None || chain.Get() != nullptr);
        const bool endWithMarker = GetParam().chain == PeerChain::EndsAtMarker;
        LibraryEnd end(GetParam().side, EchoHooks(), 4, true, chain.Get());
        ASSERT_TRUE(end.Ready());

        std::vector<LibraryEnd::Connection> connections;
        std::vector<LateReader> readers(sizes.size());
        for (std::size_t i = 0; i < sizes.size(); ++i) {
            connections.push_back(end.Open());
            ASSERT_NE(connections.back().link, nullptr);
            readers[i].seed = static_cast<unsigned int>(i);
            readers[i].size = sizes[i];
        }
        const auto started = std::chrono::steady_clock::now();
        std::vector<std::thread> threads;
        for (std::size_t i = 0; i < sizes.size(); ++i)
            threads.emplace_back([&, i] { readers[i].Run(connections[i].peer, endWithMarker); });
        for (std::thread& thread : threads)
            thread.join();
        const bool allClosed = end.WaitForClosed(static_cast<int>(sizes.size()));
        const long long milliseconds
            = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();

        long long sent = 0;
        long long replied = 0;
        int cut = 0;
        for (const LateReader& reader : readers) {
            sent += static_cast<long long>(reader.size);
            replied += static_cast<long long>(reader.replyBytes);
            cut += reader.replyBytes != reader.size ? 1 : 0;
        }
        Reliability::Figure(figure + ", " + NameOf(GetParam()),
            { { "links", static_cast<long long>(sizes.size()) }, { "bytes_sent", sent }, { "bytes_replied", replied },
                { "replies_cut", cut }, { "ms", milliseconds } });
        for (std::size_t i = 0; i < readers.size(); ++i) {
            SCOPED_TRACE("link " + std::to_string(i));
            EXPECT_TRUE(readers[i].requestSent);
            EXPECT_TRUE(readers[i].replyEnded) << "the reply did not end with the end of the stream";
            EXPECT_EQ(readers[i].replyBytes, readers[i].size) << "the reply was cut short";
            EXPECT_EQ(readers[i].firstMismatch, UINT64_MAX)
                << "the reply differs from the request at byte " << readers[i].firstMismatch;
        }
        EXPECT_TRUE(allClosed) << "the links did not close after writing their replies";
    }
};

TEST_P(PeerThatReadsLate, GetsEveryByteOfRepliesLargerThanTheSocketBuffers)
{
    constexpr std::uint64_t kilobyte = 1024;
    const std::uint64_t scale = HALVRIN_TEST_SCALE;
    for (const std::uint64_t size : { 256 * kilobyte, 4096 * kilobyte / scale, 16384 * kilobyte / scale }) {
        SCOPED_TRACE(size);
        RunPeers({ size }, "late reader, one link of " + std::to_string(size) + " bytes");
    }
}

TEST_P(PeerThatReadsLate, ManyAtOnceGetEveryByte)
{
    const int links = Reliability::Count(20, 100);
    RunPeers(std::vector<std::uint64_t>(static_cast<std::size_t>(links), (1024 * 1024) / HALVRIN_TEST_SCALE),
        "late readers at once");
}

INSTANTIATE_TEST_SUITE_P(Links, PeerThatReadsLate,
    ::testing::Values(LateReaderCase { LibrarySide::Acceptor, PeerChain::None },
        LateReaderCase { LibrarySide::Connector, PeerChain::None },
        LateReaderCase { LibrarySide::Acceptor, PeerChain::Passing },
        LateReaderCase { LibrarySide::Connector, PeerChain::Passing },
        LateReaderCase { LibrarySide::Acceptor, PeerChain::EndsAtMarker },
        LateReaderCase { LibrarySide::Connector, PeerChain::EndsAtMarker }),
    CaseName);

} // namespace
} // namespace Halvrin::Testing
