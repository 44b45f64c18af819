/*
 * Runs numbered pairs of TCP links from host a to host b and checks every byte that either end
 * receives against a pattern computed from the pair's seed and the byte's position. Connect
 * creates a Pair and passes it as the connect context; the connecting end then sends the pair's
 * number as an 8-byte header, by which the accepting end finds the same Pair. SendSome queues
 * pattern bytes, Received checks and counts them, and MaybeClose closes the link once the closing
 * side has sent and received its target. Each PairEnd guards its link pointer with sendLock and
 * holds its own reference until LinkClosed gives it back.
 */
#include "CheckedPairs.h"

#include <algorithm>
#include <cstring>

#include "Network/LinkExtensions.h"
#include "System/Stream.h"
#include "TestNetwork.h"
#include "Watchdog.h"

namespace Halvrin::Testing::NetPath {
namespace {

namespace Net = ::Halvrin::Network;
namespace Stream = ::Halvrin::System::Stream;
namespace ThreadPool = ::Halvrin::System::Threading::ThreadPool;

constexpr unsigned int kReceiveSize = 64 * 1024;
// One 64-bit pair number, low byte first.
constexpr std::size_t kHeaderSize = 8;

// What an accepted link knows before its pair number has arrived.
struct AcceptedEnd {
    Pair* pair = nullptr;
    std::uint8_t header[kHeaderSize] {};
    std::size_t headerBytes = 0;
};

// Called with the pointer that Accepted registered, so the AcceptedEnd lives as long as the link
// may need it.
void ReleaseAcceptedEnd(Net::Link::_Handle*, void* data)
{
    delete static_cast<AcceptedEnd*>(data);
}

int Index(Side side)
{
    return side == Side::Connecting ? 0 : 1;
}
Side Other(Side side)
{
    return side == Side::Connecting ? Side::Accepting : Side::Connecting;
}

} // namespace

// Returns early on any failure, leaving later handles unmade; ok_ is assigned only from the last
// step, the binding and start of the acceptor.
CheckedPairs::CheckedPairs(TestNetwork& network, unsigned int poolThreads, unsigned short port)
    : network_(network)
    , port_(port)
{
    {
        // The pool's threads are started here and stay in host a.
        TestNetwork::Enter inA(network_, Host::A);
        if (!inA.Ok())
            return;
        pool_ = ThreadPool::CreateHandle(poolThreads);
    }
    if (pool_ == nullptr)
        return;
    connector_ = Net::Connector::CreateHandle(pool_, nullptr);
    acceptor_ = Net::Acceptor::CreateHandle(pool_, nullptr);
    if (connector_ == nullptr || acceptor_ == nullptr)
        return;
    // All callbacks are set before the acceptor starts and before any connect, so no link can open
    // unnoticed.
    Net::Connector::SetOnConnectedEx(connector_, &ConnectedEx, this);
    Net::Connector::SetOnReceived(connector_, &ConnectorReceived, this);
    Net::Connector::SetOnDisconnected(connector_, &Disconnected, this);
    Net::Acceptor::SetOnAccepted(acceptor_, &Accepted, this);
    Net::Acceptor::SetOnReceived(acceptor_, &AcceptorReceived, this);
    Net::Acceptor::SetOnClosed(acceptor_, &AcceptorClosed, this);
    // The binding and start run inside host b, because kAddressB belongs there.
    TestNetwork::Enter inB(network_, Host::B);
    ok_ = inB.Ok() && Net::Acceptor::AddBinding(acceptor_, kAddressB, port_, true) && Net::Acceptor::Start(acceptor_);
}

// The pool goes last, since the connector and the acceptor were created on it.
CheckedPairs::~CheckedPairs()
{
    DestroyOwners(Limit(std::chrono::seconds(60)));
    ThreadPool::DestroyHandle(pool_);
}

// Clears each handle once destroyed, so the destructor can call this again after an earlier call
// without destroying anything twice.
void CheckedPairs::DestroyOwners(std::chrono::milliseconds limit)
{
    // A destroy that hangs can never be joined; the test networks go before the
    // process ends, since their destructors will not run.
    Testing::Watchdog watchdog("path soak", limit, [] { TestNetwork::RemoveAll(); });
    Testing::Watchdog::Slot& slot = watchdog.SlotOfThisThread("test thread");
    if (connector_ != nullptr) {
        Testing::Watchdog::Call call(slot, "the connector's DestroyHandle");
        Net::Connector::DestroyHandle(connector_);
        connector_ = nullptr;
    }
    if (acceptor_ != nullptr) {
        Testing::Watchdog::Call call(slot, "the acceptor's DestroyHandle");
        Net::Acceptor::DestroyHandle(acceptor_);
        acceptor_ = nullptr;
    }
}

// The number is the pair's index in pairs_, which Received uses to look it up. A pair whose
// connect fails stays in the list, so later numbers still match their places. The fields are
// filled in before ConnectEx because its callbacks may run on pool threads at once.
Pair* CheckedPairs::Connect(std::uint64_t target, Side closer, bool closeWhenDone, int timeout)
{
    Pair* pair = nullptr;
    {
        std::lock_guard<std::mutex> guard(pairsLock_);
        pairs_.push_back(std::make_unique<Pair>());
        pair = pairs_.back().get();
        pair->number = pairs_.size() - 1;
    }
    pair->target = target;
    pair->closer = closer;
    pair->closeWhenDone = closeWhenDone;
    TestNetwork::Enter inA(network_, Host::A);
    if (!inA.Ok() || !Net::Connector::ConnectEx(connector_, kAddressB, port_, timeout, pair))
        return nullptr;
    pair->connected = true;
    return pair;
}

// Returns the number of bytes queued, or 0 when the end is not open, is finished, is closing, has
// more than queueLimit waiting, or the send fails. The limit is tested before adding, so the queue
// may pass it by up to size.
unsigned int CheckedPairs::SendSome(Pair& pair, Side side, unsigned int size, std::uint64_t queueLimit)
{
    PairEnd& end = pair.ends[Index(side)];
    unsigned int queued = 0;
    {
        std::lock_guard<std::mutex> guard(end.sendLock);
        if (end.link == nullptr || end.sent >= pair.target || end.closeAsked.load())
            return 0;
        if (Net::Link::GetQueuedBytes(end.link) > queueLimit)
            return 0;
        // Never goes past the target: with target 1000, sent 900 and size 256, it queues 100.
        queued = static_cast<unsigned int>(std::min<std::uint64_t>(size, pair.target - end.sent));
        std::vector<std::uint8_t> bytes(queued);
        for (unsigned int i = 0; i < queued; ++i)
            bytes[i] = PatternByte(pair.Seed(side), end.sent + i);
        if (!Net::Link::Send(end.link, bytes.data(), queued))
            return 0;
        // Advanced only after a successful send, so the next pattern starts at the first byte not
        // yet queued.
        end.sent += queued;
    }
    MaybeClose(pair, side);
    return queued;
}

// Called after both sending and receiving, because either may be the last to reach the target.
void CheckedPairs::MaybeClose(Pair& pair, Side side)
{
    if (!pair.closeWhenDone || side != pair.closer)
        return;
    PairEnd& end = pair.ends[Index(side)];
    Net::Link::_Handle* link = nullptr;
    {
        std::lock_guard<std::mutex> guard(end.sendLock);
        // The exchange stands last so that closeAsked is set only when both counts are complete;
        // of two threads arriving together, the second finds it true and leaves.
        if (end.link == nullptr || end.sent < pair.target || end.received < pair.target
            || end.closeAsked.exchange(true))
            return;
        link = end.link;
        // Taken under the lock, since LinkClosed may drop the pair's own reference as soon as the
        // lock is free.
        Net::Link::AddRef(link);
    }
    // Outside the lock: the closed callback, wherever it runs, takes it.
    Net::Link::CloseWhenSent(link);
    Net::Link::Release(link);
}

// The accepting side passes a null pair: it learns its pair only from the header, so here it just
// starts receiving.
void CheckedPairs::Opened(Side side, Pair* pair, Net::Link::_Handle* link)
{
    ++opened_;
    if (side == Side::Connecting) {
        PairEnd& end = pair->ends[0];
        std::lock_guard<std::mutex> guard(end.sendLock);
        std::uint8_t header[kHeaderSize];
        for (std::size_t i = 0; i < kHeaderSize; ++i)
            header[i] = static_cast<std::uint8_t>(pair->number >> (8 * i));
        // Sent before end.link is set, and under sendLock. SendSome gives up while the link is
        // null, so no pattern byte can go ahead of the header. Number 258 goes out as 2, 1 and six
        // zeros.
        Net::Link::Send(link, header, kHeaderSize);
        Net::Link::AddRef(link);
        end.link = link;
        end.open = true;
    }
    Net::Link::Recv(link, kReceiveSize);
}

void CheckedPairs::Received(Side side, Net::Link::_Handle* link)
{
    std::vector<std::uint8_t> bytes;
    {
        Stream::_Handle* stream = Net::Link::LockReadStream(link);
        bytes.resize(Stream::GetSize(stream));
        Stream::Read(stream, bytes.data(), static_cast<unsigned int>(bytes.size()));
        Net::Link::UnlockReadStream(link);
    }
    Pair* pair = nullptr;
    std::size_t used = 0;
    if (side == Side::Connecting) {
        pair = static_cast<Pair*>(Net::Link::GetData(link));
    } else {
        auto* accepted = static_cast<AcceptedEnd*>(Net::Link::GetData(link));
        // The header may arrive in pieces. If 5 bytes come first and 10 next, the second call
        // takes 3 for the header and leaves 7 to be checked as pattern.
        while (accepted->pair == nullptr && used < bytes.size()) {
            accepted->header[accepted->headerBytes++] = bytes[used++];
            if (accepted->headerBytes < kHeaderSize)
                continue;
            std::uint64_t number = 0;
            for (std::size_t i = 0; i < kHeaderSize; ++i)
                number |= static_cast<std::uint64_t>(accepted->header[i]) << (8 * i);
            std::lock_guard<std::mutex> guard(pairsLock_);
            if (number >= pairs_.size()) {
                ++unmatched_;
                Net::Link::Close(link);
                return;
            }
            // Growing pairs_ moves the unique_ptrs but not the Pairs, so this pointer stays valid
            // after pairsLock_ is released.
            accepted->pair = pairs_[number].get();
            PairEnd& end = accepted->pair->ends[1];
            std::lock_guard<std::mutex> endGuard(end.sendLock);
            Net::Link::AddRef(link);
            end.link = link;
            end.open = true;
        }
        pair = accepted->pair;
    }
    if (pair != nullptr && used < bytes.size())
        CheckBytes(*pair, side, bytes.data() + used, bytes.size() - used);
    // Asked for only after CheckBytes has stored the new count, which the next chunk uses as its
    // starting position.
    Net::Link::Recv(link, kReceiveSize);
    if (pair != nullptr)
        MaybeClose(*pair, side);
}

// Compares with the seed of the other side, as that side made the bytes.
void CheckedPairs::CheckBytes(Pair& pair, Side side, const std::uint8_t* bytes, std::size_t size)
{
    PairEnd& end = pair.ends[Index(side)];
    const std::uint64_t seed = pair.Seed(Other(side));
    const std::uint64_t at = end.received.load();
    long long wrong = 0;
    for (std::size_t i = 0; i < size; ++i) {
        if (bytes[i] != PatternByte(seed, at + i))
            ++wrong;
    }
    // With target 100, 90 received and 15 arriving, this adds 5.
    if (at + size > pair.target)
        wrong += static_cast<long long>(at + size - pair.target); // more than was sent
    corrupted_ += wrong;
    end.received.store(at + size);
}

// An accepted link that closes before its header is complete has no pair and counts as unmatched.
void CheckedPairs::LinkClosed(Side side, Net::Link::_Handle* link)
{
    Pair* pair = nullptr;
    if (side == Side::Connecting) {
        pair = static_cast<Pair*>(Net::Link::GetData(link));
    } else {
        auto* accepted = static_cast<AcceptedEnd*>(Net::Link::GetData(link));
        pair = accepted != nullptr ? accepted->pair : nullptr;
    }
    ++closedCount_;
    if (pair == nullptr) {
        ++unmatched_;
        return;
    }
    PairEnd& end = pair->ends[Index(side)];
    Net::Link::_Handle* ours = nullptr;
    {
        std::lock_guard<std::mutex> guard(end.sendLock);
        ours = end.link;
        end.link = nullptr;
        end.open = false;
    }
    // Stored after the link pointer is cleared, so a thread that reads closed as true with acquire
    // order also sees the end without a link.
    end.closed.store(true, std::memory_order_release);
    if (ours != nullptr)
        Net::Link::Release(ours); // the owner still holds the link until this callback returns
}

void CheckedPairs::ConnectedEx(Net::Connector::_Handle*, Net::Link::_Handle* link, void* self, void* context)
{
    // Must come before Opened, which starts receiving: Received reads the pair from here. No
    // release function is given because pairs_ owns the Pair.
    Net::Link::SetData(link, context);
    static_cast<CheckedPairs*>(self)->Opened(Side::Connecting, static_cast<Pair*>(context), link);
}

void CheckedPairs::ConnectorReceived(Net::Connector::_Handle*, Net::Link::_Handle* link, void* self)
{
    static_cast<CheckedPairs*>(self)->Received(Side::Connecting, link);
}

void CheckedPairs::Disconnected(Net::Connector::_Handle*, Net::Link::_Handle* link, void* self)
{
    static_cast<CheckedPairs*>(self)->LinkClosed(Side::Connecting, link);
}

void CheckedPairs::Accepted(Net::Acceptor::_Handle*, Net::Link::_Handle* link, void* self)
{
    auto* end = new AcceptedEnd;
    // Also set before Opened, as Received uses the AcceptedEnd without a null check.
    Net::Link::SetData(link, end, &ReleaseAcceptedEnd, end);
    static_cast<CheckedPairs*>(self)->Opened(Side::Accepting, nullptr, link);
}

void CheckedPairs::AcceptorReceived(Net::Acceptor::_Handle*, Net::Link::_Handle* link, void* self)
{
    static_cast<CheckedPairs*>(self)->Received(Side::Accepting, link);
}

void CheckedPairs::AcceptorClosed(Net::Acceptor::_Handle*, Net::Link::_Handle* link, void* self)
{
    static_cast<CheckedPairs*>(self)->LinkClosed(Side::Accepting, link);
}

} // namespace Halvrin::Testing::NetPath
