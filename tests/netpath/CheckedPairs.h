// Pairs of TCP links across the test network whose every byte is checked: a connector
// in host a, an acceptor in host b, both of this library. Each end sends a stream that
// a seed defines byte by byte, so the receiving end knows what every byte must be and
// a lost, doubled, reordered or corrupted byte shows at once. The connecting end opens
// with the pair's number (8 bytes), which tells the accepting end whose pair it is.
//
// Which end closes, and when, is the test's choice: CloseWhenDone makes the chosen end
// close once it has received everything the other sends and its own bytes are queued;
// the other end then reads the end of the stream after the last byte and closes too.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Network/Acceptor.h"
#include "Network/Connector.h"
#include "Network/Link.h"
#include "System/ThreadPool.h"
#include "TestNetwork.h"
#include "TestSupport.h"

namespace Halvrin::Testing::NetPath {

// The byte at `offset` of the stream with `seed`.
inline std::uint8_t PatternByte(std::uint64_t seed, std::uint64_t offset)
{
    std::uint64_t x = seed * 0x9E3779B97F4A7C15ULL + (offset >> 3) * 0xBF58476D1CE4E5B9ULL;
    x ^= x >> 31;
    x *= 0x94D049BB133111EBULL;
    x ^= x >> 29;
    return static_cast<std::uint8_t>(x >> ((offset & 7) * 8));
}

enum class Side { Connecting, Accepting };

// One end of a pair, kept by the pair; the link's data pointer points to it.
struct PairEnd {
    std::mutex sendLock; // one sender at a time, so the stream's bytes leave in order
    Network::Link::_Handle* link = nullptr; // set while open, with a reference of ours
    std::uint64_t sent = 0; // stream bytes queued (the pair number not counted)
    // Stream bytes received (and checked); written by the link's callbacks, one at a
    // time, and read by the test while they run.
    std::atomic<std::uint64_t> received { 0 };
    std::uint64_t headerSeen = 0; // accepting end: bytes of the pair number read so far
    std::uint64_t headerValue = 0;
    std::atomic<bool> open { false };
    std::atomic<bool> closed { false };
    std::atomic<bool> closeAsked { false };
};

struct Pair {
    std::uint64_t number = 0;
    std::uint64_t target = 0; // bytes each end sends
    Side closer = Side::Connecting;
    bool connected = false; // the connect succeeded
    bool closeWhenDone = true;
    PairEnd ends[2]; // indexed by Side
    std::uint64_t Seed(Side side) const { return number * 2 + (side == Side::Accepting ? 1 : 0); }
};

class CheckedPairs {
public:
    // `poolThreads` on a pool made in host a; the acceptor listens on host b's `port`.
    CheckedPairs(TestNetwork& network, unsigned int poolThreads, unsigned short port);
    ~CheckedPairs(); // destroys the owners (if not yet) and the pool

    bool Ok() const { return ok_; }

    // Connects a new pair from host a (timeout in ms); null when the connect failed.
    Pair* Connect(std::uint64_t target, Side closer, bool closeWhenDone, int timeout);

    // Queues up to `size` more bytes of `side`'s stream on its link; the bytes queued
    // (0 when the link is closed or the stream is complete).
    unsigned int SendSome(Pair& pair, Side side, unsigned int size, std::uint64_t queueLimit);

    // Whether both ends of the pair have closed.
    static bool BothClosed(Pair& pair)
    {
        return pair.ends[0].closed.load(std::memory_order_acquire)
            && pair.ends[1].closed.load(std::memory_order_acquire);
    }

    // Destroys the connector and then the acceptor, each under a watchdog that ends
    // the process when the destroy does not return within `limit`.
    void DestroyOwners(std::chrono::milliseconds limit);

    std::deque<std::unique_ptr<Pair>>& Pairs() { return pairs_; }
    long long Corrupted() const { return corrupted_.load(); } // bytes that were not what the peer sent
    long long Unmatched() const { return unmatched_.load(); } // accepted links with no known pair
    long long Opened() const { return opened_.load(); }
    long long Closed() const { return closedCount_.load(); }

private:
    static void ConnectedEx(Network::Connector::_Handle*, Network::Link::_Handle*, void*, void*);
    static void ConnectorReceived(Network::Connector::_Handle*, Network::Link::_Handle*, void*);
    static void Disconnected(Network::Connector::_Handle*, Network::Link::_Handle*, void*);
    static void Accepted(Network::Acceptor::_Handle*, Network::Link::_Handle*, void*);
    static void AcceptorReceived(Network::Acceptor::_Handle*, Network::Link::_Handle*, void*);
    static void AcceptorClosed(Network::Acceptor::_Handle*, Network::Link::_Handle*, void*);

    void Opened(Side side, Pair* pair, Network::Link::_Handle* link);
    void Received(Side side, Network::Link::_Handle* link);
    void LinkClosed(Side side, Network::Link::_Handle* link);
    void CheckBytes(Pair& pair, Side side, const std::uint8_t* bytes, std::size_t size);
    void MaybeClose(Pair& pair, Side side);

    TestNetwork& network_;
    System::Threading::ThreadPool::_Handle* pool_ = nullptr;
    Network::Connector::_Handle* connector_ = nullptr;
    Network::Acceptor::_Handle* acceptor_ = nullptr;
    unsigned short port_;
    bool ok_ = false;
    std::mutex pairsLock_;
    std::deque<std::unique_ptr<Pair>> pairs_;
    std::atomic<long long> corrupted_ { 0 }, unmatched_ { 0 }, opened_ { 0 }, closedCount_ { 0 };
};

} // namespace Halvrin::Testing::NetPath
