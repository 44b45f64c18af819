// The soak: hundreds of links between a connector and an acceptor of this library in
// one process, every link passing a counting and a scrambling filter (and, in a second
// case sharing the time, no filter at all), frames of random sizes both ways, sent and
// read from several program threads and from inside the callbacks (of the same link
// and of others), links closed at random from either end (from program threads, by
// CloseWhenSent or a receive of 0 bytes, inside opened and received callbacks and
// inside a filter hook) and replaced by new ones, some with small socket buffers, for
// as long as Reliability::Duration says.
//
// Every byte a link end receives is checked: it must continue exactly what the peer
// sent on that link (see FrameFormat.h). At the end the traffic stops, every pair of
// ends that is still open must have received everything the other sent, and then the
// connector and the acceptor are destroyed while program threads still send on links
// they hold, each destroy under a watchdog.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "DataPathFilters.h"
#include "FrameFormat.h"
#include "LinkEnds.h"
#include "LoopbackSupport.h"
#include "Network/Acceptor.h"
#include "Network/Connector.h"
#include "Network/Endpoint.h"
#include "Network/FilterChain.h"
#include "Network/Link.h"
#include "Network/LinkConfig.h"
#include "Network/LinkExtensions.h"
#include "Reliability.h"
#include "System/SmartHeap.h"
#include "System/Stream.h"
#include "System/ThreadPool.h"
#include "TestSupport.h"

namespace Halvrin::Testing::Soak {
namespace {

namespace ThreadPool = ::Halvrin::System::Threading::ThreadPool;
namespace Stream = ::Halvrin::System::Stream;
namespace Reliability = ::Halvrin::Testing::Reliability;

// The sanitizer builds run as long, with less going on at once.
constexpr bool kSanitized = HALVRIN_TEST_SCALE > 1;
constexpr std::size_t kLinks = kSanitized ? 100 : 200; // connector links kept open
constexpr unsigned int kWorkers = kSanitized ? 2 : 4; // program threads, one lane each
constexpr unsigned int kPoolThreads = 4;
constexpr unsigned int kCallbackLane = kLanes - 1;
constexpr unsigned int kCrossLane = kLanes - 2; // sends from callbacks of other links
constexpr unsigned int kMaxReceive = 64 * 1024;
constexpr std::uint64_t kQueueLimit = 256 * 1024; // a program thread skips a link with more queued
constexpr unsigned int kStreamLimit = 256 * 1024; // a callback always reads a stream this full
constexpr int kReceivesWanted = 3; // receives a program thread keeps posted on a link
constexpr long long kFramesPerClose = kSanitized ? 400 : 1500; // frames sent per close asked for

enum class CloseKind { FromProgram, WhenSent, ZeroReceive, InOpened, InReceived, InFilter, Count };

class SoakRun {
public:
    // `filtered`: the owners' links pass the filter chain; otherwise they have none,
    // and their sends take the path that does not lock the link.
    explicit SoakRun(bool filtered)
        : filtered_(filtered)
        , pool_(ThreadPool::CreateHandle(kPoolThreads))
        , chain_(Net::FilterChain::CreateHandle())
    {
        // The counter stands next to the socket, the scrambler next to the program:
        // what the counter sees is scrambled.
        EXPECT_TRUE(Net::FilterChain::Add(chain_, "count", counting_.Handle()));
        EXPECT_TRUE(Net::FilterChain::Add(chain_, "scramble", scrambling_.Handle()));
        counting_.SetAfterReceived(&AfterFilterReceived, this);
        connector_ = Net::Connector::CreateHandle(pool_, filtered ? chain_ : nullptr);
        acceptor_ = Net::Acceptor::CreateHandle(pool_, filtered ? chain_ : nullptr);
        Net::Connector::SetOnConnected(connector_, &Connected, this);
        Net::Connector::SetOnConnectedEx(connector_, &ConnectedEx, this);
        Net::Connector::SetOnReceived(connector_, &ConnectorReceived, this);
        Net::Connector::SetOnDisconnected(connector_, &Disconnected, this);
        Net::Acceptor::SetOnAccepted(acceptor_, &Accepted, this);
        Net::Acceptor::SetOnReceived(acceptor_, &AcceptorReceived, this);
        Net::Acceptor::SetOnClosed(acceptor_, &AcceptorClosed, this);
    }

    ~SoakRun()
    {
        // Normally destroyed by Run already; null is accepted.
        Net::Connector::DestroyHandle(connector_);
        Net::Acceptor::DestroyHandle(acceptor_);
        ThreadPool::DestroyHandle(pool_);
        Net::FilterChain::DestroyHandle(chain_);
    }

    void Run(std::chrono::seconds duration)
    {
        duration_ = duration;
        ASSERT_NE(pool_, nullptr);
        ASSERT_NE(connector_, nullptr);
        ASSERT_NE(acceptor_, nullptr);
        port_ = StartOnPortZero(acceptor_);
        ASSERT_NE(port_, 0) << "no loopback port could be bound";

        // Traffic, closes and replacements; this thread works along until the time
        // is up.
        StartThreads(true);
        Work(kWorkers, true, std::chrono::steady_clock::now() + duration);
        StopThreads();

        // No more sends or closes from the callbacks: everything in flight must arrive.
        traffic_ = false;
        const bool drained = Eventually([&] { return MissingBytes() == 0; }, Limit(std::chrono::seconds(30)));
        lost_ += MissingBytes(!drained);
        EXPECT_TRUE(drained) << lost_ << " bytes sent on open links never arrived";

        // The owners go while program threads still send on links they hold.
        destroying_ = true;
        StartThreads(false);
        DestroyOwners();
        StopThreads();

        ThreadPool::DestroyHandle(pool_);
        pool_ = nullptr;
        Report();
    }

private:
    // ---- the owners' callbacks -------------------------------------------------

    static void Connected(Net::Connector::_Handle*, Net::Link::_Handle* link, void* self)
    {
        auto* run = static_cast<SoakRun*>(self);
        run->Opened(Side::Connecting, link);
        run->pendingConnects_.fetch_sub(1);
    }
    static void ConnectedEx(Net::Connector::_Handle*, Net::Link::_Handle* link, void* self, void* context)
    {
        auto* run = static_cast<SoakRun*>(self);
        if (context != &run->connectContext_)
            run->wrongContexts_.fetch_add(1);
        run->Opened(Side::Connecting, link);
        run->pendingConnects_.fetch_sub(1);
    }
    static void Accepted(Net::Acceptor::_Handle*, Net::Link::_Handle* link, void* self)
    {
        static_cast<SoakRun*>(self)->Opened(Side::Accepting, link);
    }
    static void ConnectorReceived(Net::Connector::_Handle*, Net::Link::_Handle* link, void* self)
    {
        static_cast<SoakRun*>(self)->Received(link);
    }
    static void AcceptorReceived(Net::Acceptor::_Handle*, Net::Link::_Handle* link, void* self)
    {
        static_cast<SoakRun*>(self)->Received(link);
    }
    static void Disconnected(Net::Connector::_Handle*, Net::Link::_Handle* link, void* self)
    {
        static_cast<SoakRun*>(self)->Closed(link);
    }
    static void AcceptorClosed(Net::Acceptor::_Handle*, Net::Link::_Handle* link, void* self)
    {
        static_cast<SoakRun*>(self)->Closed(link);
    }

    static void LinkDestroyed(Net::Link::_Handle*, void* self)
    {
        static_cast<SoakRun*>(self)->linksDestroyed_.fetch_add(1);
    }

    // The connecting end's port: the local one of a connector link, the remote one
    // of an acceptor link.
    static unsigned short ConnectionPort(Side side, Net::Link::_Handle* link)
    {
        unsigned short port = 0;
        Net::Endpoint::GetPort(
            side == Side::Connecting ? Net::Link::GetLocalEndpoint(link) : Net::Link::GetRemoteEndpoint(link), &port);
        return port;
    }

    void Opened(Side side, Net::Link::_Handle* link)
    {
        LinkEnd* end = registry_.Open(side, link, ConnectionPort(side, link));
        const Net::Link::ReleaseFunction destroyed = &LinkDestroyed;
        Net::Link::SetData(link, end, destroyed, this);
        if (side == Side::Connecting)
            links_.fetch_add(1);
        ConfigureAtRandom(link);
        PostReceive(*end);
        PostReceive(*end);
        SendFrame(*end, kCallbackLane);
        if (traffic_ && closeNextOpened_.exchange(false))
            RequestClose(*end, CloseKind::InOpened);
    }

    // Small socket buffers on some links, so that sends are taken in part and
    // receives come in pieces; Nagle's delay on or off.
    static void ConfigureAtRandom(Net::Link::_Handle* link)
    {
        Net::LinkConfig::_Handle* config = Net::Link::GetConfig(link);
        if (OneIn(3))
            Net::LinkConfig::SetValue(config, "SendBufferSize", static_cast<int>(RandomBetween(2048, 32768)));
        if (OneIn(3))
            Net::LinkConfig::SetValue(config, "RecvBufferSize", static_cast<int>(RandomBetween(32768, 262144)));
        Net::LinkConfig::SetValue(config, "TcpNoDelay", OneIn(2));
    }

    void Received(Net::Link::_Handle* link)
    {
        auto* end = static_cast<LinkEnd*>(Net::Link::GetData(link));
        end->receivesPosted.fetch_sub(1);
        if (!OneIn(4) || PeekStreamSize(*end) > kStreamLimit)
            Consume(*end);
        if (traffic_) {
            if (OneIn(3))
                SendFrame(*end, kCallbackLane);
            if (OneIn(4))
                SendOnAnotherLink(*end);
            if (TakePendingClose(*end, PendingClose::InReceived))
                RequestClose(*end, CloseKind::InReceived);
        }
        PostReceive(*end);
    }

    // Runs inside the counting filter's received hook, after it passed the data on.
    static void AfterFilterReceived(Net::Link::_Handle* link, void* self)
    {
        auto* run = static_cast<SoakRun*>(self);
        auto* end = static_cast<LinkEnd*>(Net::Link::GetData(link));
        if (run->traffic_ && end != nullptr && run->TakePendingClose(*end, PendingClose::InFilter))
            run->RequestClose(*end, CloseKind::InFilter);
    }

    void Closed(Net::Link::_Handle* link)
    {
        auto* end = static_cast<LinkEnd*>(Net::Link::GetData(link));
        // Nothing is appended to the read stream after this: what is left is the end.
        Consume(*end);
        if (!destroying_)
            end->closedEarly = true;
        end->closed = true;
        registry_.Closed(end);
    }

    // ---- what program threads and callbacks do on a link -------------------------

    void PostReceive(LinkEnd& end)
    {
        if (Net::Link::Recv(end.link, RandomSize(kMaxReceive)))
            end.receivesPosted.fetch_add(1);
    }

    // Reads what the link's stream holds and checks it. Inside a callback of the link
    // the stream is held already and the lock does not block.
    void Consume(LinkEnd& end)
    {
        thread_local std::vector<unsigned char> buffer(64 * 1024);
        Stream::_Handle* stream = Net::Link::LockReadStream(end.link);
        while (const unsigned int taken = Stream::Read(stream, buffer.data(), static_cast<unsigned int>(buffer.size())))
            end.verifier.Feed(buffer.data(), taken);
        Net::Link::UnlockReadStream(end.link);
    }

    unsigned int PeekStreamSize(LinkEnd& end)
    {
        Stream::_Handle* stream = Net::Link::LockReadStream(end.link);
        const unsigned int size = Stream::GetSize(stream);
        Net::Link::UnlockReadStream(end.link);
        return size;
    }

    // Sends one frame of a random size on `lane`, one of the three ways Send takes
    // data. False when the link refused it (after CloseWhenSent).
    bool SendFrame(LinkEnd& end, unsigned int lane)
    {
        const std::uint32_t payload = RandomSize(kMaxPayload);
        const std::uint32_t size = FrameSize(payload);
        const std::uint32_t sequence = end.laneSequence[lane];
        bool taken = false;
        switch (RandomBetween(0, 2)) {
        case 0: {
            thread_local std::vector<unsigned char> buffer;
            buffer.resize(size);
            WriteFrame(buffer.data(), end.id, lane, sequence, payload);
            taken = Net::Link::Send(end.link, buffer.data(), size);
            break;
        }
        case 1: {
            SmartHeap::_Block* block = SmartHeap::Alloc(size);
            if (block == nullptr)
                return false;
            WriteFrame(reinterpret_cast<unsigned char*>(block), end.id, lane, sequence, payload);
            taken = Net::Link::Send(end.link, block);
            SmartHeap::Free(block);
            break;
        }
        default: {
            // A larger block, of which only the frame is to be sent.
            const unsigned int extra = RandomBetween(1, 4096);
            SmartHeap::_Block* block = SmartHeap::Alloc(size + extra);
            if (block == nullptr)
                return false;
            auto* bytes = reinterpret_cast<unsigned char*>(block);
            WriteFrame(bytes, end.id, lane, sequence, payload);
            std::fill(bytes + size, bytes + size + extra, static_cast<unsigned char>(0xEE));
            taken = Net::Link::Send(end.link, block, size);
            SmartHeap::Free(block);
            break;
        }
        }
        if (taken) {
            end.laneSequence[lane] = sequence + 1;
            end.sent.fetch_add(size);
            // Closes keep pace with the traffic, however fast the build runs.
            if ((frames_.fetch_add(1) + 1) % kFramesPerClose == 0 && traffic_)
                closesDue_.fetch_add(1);
        }
        return taken;
    }

    static bool TakeOne(std::atomic<long long>& count)
    {
        long long seen = count.load();
        while (seen > 0) {
            if (count.compare_exchange_weak(seen, seen - 1))
                return true;
        }
        return false;
    }

    // From inside a callback of `from`: a frame on some other open link, as a server
    // that passes what one client sent on to another does.
    void SendOnAnotherLink(LinkEnd& from)
    {
        const std::shared_ptr<HeldLink> held = registry_.Pick();
        if (held == nullptr || held->End() == &from)
            return;
        LinkEnd& to = *held->End();
        std::lock_guard<std::mutex> guard(to.crossLaneLock);
        SendFrame(to, kCrossLane);
    }

    bool TakePendingClose(LinkEnd& end, PendingClose kind)
    {
        int expected = static_cast<int>(kind);
        return end.pendingClose.load() == expected
            && end.pendingClose.compare_exchange_strong(expected, static_cast<int>(PendingClose::None));
    }

    void RequestClose(LinkEnd& end, CloseKind kind)
    {
        // Marked first: the peer may see the close before Close returns.
        end.closeRequested = true;
        bool started = false;
        if (kind == CloseKind::WhenSent)
            started = Net::Link::CloseWhenSent(end.link);
        else if (kind == CloseKind::ZeroReceive)
            started = Net::Link::Recv(end.link, 0); // closes the link when its turn comes
        else
            started = Net::Link::Close(end.link);
        if (started)
            closes_.fetch_add(1);
    }

    // Asks for one close of a random kind, on a random open end.
    void ScheduleClose()
    {
        const auto kind = static_cast<CloseKind>(RandomBetween(0, static_cast<unsigned int>(CloseKind::Count) - 1));
        if (kind == CloseKind::InOpened) {
            closeNextOpened_ = true;
            return;
        }
        const std::shared_ptr<HeldLink> held = registry_.Pick();
        if (held == nullptr)
            return;
        LinkEnd& end = *held->End();
        if (kind == CloseKind::InReceived)
            end.pendingClose = static_cast<int>(PendingClose::InReceived);
        else if (kind == CloseKind::InFilter)
            end.pendingClose = static_cast<int>(filtered_ ? PendingClose::InFilter : PendingClose::InReceived);
        else
            RequestClose(end, kind);
    }

    // ---- the program threads -----------------------------------------------------

    // A program thread: sends frames on its own lane, reads streams and posts receives
    // on random open links, until stopped or past `until`; with `closing`, it also
    // makes the closes that the frames sent have made due.
    void Work(unsigned int lane, bool closing,
        std::chrono::steady_clock::time_point until = std::chrono::steady_clock::time_point::max())
    {
        while (!stop_ && std::chrono::steady_clock::now() < until) {
            if (closing && TakeOne(closesDue_))
                ScheduleClose();
            const std::shared_ptr<HeldLink> held = registry_.Pick();
            if (held == nullptr) {
                std::this_thread::yield();
                continue;
            }
            LinkEnd& end = *held->End();
            const unsigned int action = RandomBetween(1, 100);
            if (action <= 70) {
                if (Net::Link::GetQueuedBytes(end.link) > kQueueLimit) {
                    std::this_thread::yield();
                    continue;
                }
                SendFrame(end, lane);
            } else if (action <= 95) {
                Consume(end);
            } else if (end.receivesPosted.load() < kReceivesWanted) {
                PostReceive(end);
            }
        }
    }

    // Keeps kLinks connector links open: replaces each one that closes.
    void Open()
    {
        while (!stop_) {
            registry_.WaitForRoom(Side::Connecting, kLinks, pendingConnects_, stop_, Limit());
            if (stop_)
                break;
            if (registry_.OpenCount(Side::Connecting) + pendingConnects_.load() >= kLinks)
                continue;
            pendingConnects_.fetch_add(1);
            const bool connected = OneIn(2)
                ? Net::Connector::Connect(connector_, "127.0.0.1", port_, 10000)
                : Net::Connector::ConnectEx(connector_, "127.0.0.1", port_, 10000, &connectContext_);
            if (!connected) {
                pendingConnects_.fetch_sub(1);
                connectFailures_.fetch_add(1);
            }
        }
    }

    // With `traffic`, the openers and threads that close; otherwise only senders.
    void StartThreads(bool traffic)
    {
        stop_ = false;
        // Two openers, so that connects run on two threads at once.
        if (traffic) {
            threads_.emplace_back([this] { Open(); });
            threads_.emplace_back([this] { Open(); });
        }
        for (unsigned int lane = 0; lane < kWorkers; ++lane)
            threads_.emplace_back([this, lane, traffic] { Work(lane, traffic); });
    }

    void StopThreads()
    {
        stop_ = true;
        registry_.Wake();
        for (std::thread& thread : threads_)
            thread.join();
        threads_.clear();
    }

    // ---- the end -----------------------------------------------------------------

    // Bytes that one end of a pair still open has sent and the other has not yet
    // received intact. Reads what the streams hold first.
    std::uint64_t MissingBytes(bool describe = false)
    {
        int described = 0;
        std::uint64_t missing = 0;
        for (const std::shared_ptr<HeldLink>& held : registry_.OpenEnds()) {
            LinkEnd& end = *held->End();
            // Held across the reads, so no callback feeds the verifier meanwhile.
            Net::Link::LockReadStream(end.link);
            Consume(end);
            const std::uint64_t received = end.verifier.Bytes();
            Net::Link::UnlockReadStream(end.link);
            LinkEnd* peer = end.peer;
            if (end.closeRequested || end.closed)
                continue;
            if (peer == nullptr) {
                // The other end has not been opened yet.
                missing += 1;
                continue;
            }
            if (peer->closeRequested || peer->closed)
                continue;
            const std::uint64_t sent = peer->sent.load();
            if (sent > received) {
                missing += sent - received;
                if (describe && described++ < 10)
                    ADD_FAILURE() << "end " << end.id << " received " << received << " of the " << sent << " bytes end "
                                  << peer->id << " sent; " << end.receivesPosted.load() << " receives posted; "
                                  << Net::Link::GetQueuedBytes(peer->link) << " bytes still queued at the sender";
            }
        }
        return missing;
    }

    void DestroyOwners()
    {
        const auto limit = Limit(std::chrono::seconds(20));
        Watchdog connector("Connector::DestroyHandle", [this] { Net::Connector::DestroyHandle(connector_); });
        Watchdog acceptor("Acceptor::DestroyHandle", [this] { Net::Acceptor::DestroyHandle(acceptor_); });
        for (Watchdog* watchdog : { &connector, &acceptor }) {
            if (!watchdog->Returned(limit)) {
                destroyHangs_ = 1;
                Report();
                watchdog->Hung(limit);
            }
        }
        connector_ = nullptr;
        acceptor_ = nullptr;
    }

    void Report()
    {
        std::uint64_t bytes = 0;
        std::uint64_t fed = 0;
        std::uint64_t faulty = 0;
        std::uint64_t unexpectedCloses = 0;
        std::uint64_t unpaired = 0;
        std::uint64_t crossed = 0;
        std::uint64_t stillOpen = 0;
        const std::vector<LinkEnd*> ends = registry_.AllEnds();
        for (LinkEnd* end : ends) {
            bytes += end->verifier.Bytes();
            fed += end->verifier.Fed();
            faulty += end->verifier.Faulty();
            EXPECT_EQ(end->verifier.Faulty(), 0u)
                << "link end " << end->id << " received " << end->verifier.FirstFault();
            if (!end->closed)
                ++stillOpen;
            LinkEnd* peer = end->peer;
            if (peer == nullptr) {
                ++unpaired;
                continue;
            }
            // What an end received came from its own peer, not from another link.
            if (end->verifier.HasStream() && end->verifier.Stream() != peer->id) {
                ++crossed;
                faulty += end->verifier.Fed();
            }
            // A link closes early only when one of its two ends asked for it.
            if (end->closedEarly && !end->closeRequested && !peer->closeRequested)
                ++unexpectedCloses;
        }
        const std::uint64_t lostOrCorrupted = faulty + lost_;
        Reliability::Figure(filtered_ ? "soak through filters" : "soak without filters",
            { { "seconds", static_cast<long long>(duration_.count()) }, { "links", links_.load() },
                { "bytes", static_cast<long long>(bytes) }, { "frames", frames_.load() }, { "closes", closes_.load() },
                { "bytes_lost_or_corrupted", static_cast<long long>(lostOrCorrupted) },
                { "unexpected_closes", static_cast<long long>(unexpectedCloses) },
                { "connect_failures", connectFailures_.load() }, { "destroy_hangs", destroyHangs_ } });
        if (destroyHangs_ != 0)
            return;

        EXPECT_EQ(lostOrCorrupted, 0u);
        EXPECT_EQ(unexpectedCloses, 0u);
        EXPECT_EQ(unpaired, 0u) << "ends whose other end never opened";
        EXPECT_EQ(crossed, 0u) << "ends that received another link's frames";
        EXPECT_EQ(wrongContexts_.load(), 0);
        EXPECT_EQ(stillOpen, 0u) << "links never reported closed";
        EXPECT_GE(links_.load(), static_cast<long long>(kLinks));
        EXPECT_GT(closes_.load(), 0);
        EXPECT_EQ(static_cast<std::size_t>(linksDestroyed_.load()), ends.size()) << "links never destroyed";
        if (!filtered_)
            return;
        // Every link's closed event passed the filters, and the counter saw as many
        // bytes come in as the ends read (the head of a frame cut off by a close
        // included).
        EXPECT_EQ(counting_.opened.load(), ends.size());
        EXPECT_EQ(counting_.closed.load(), ends.size());
        EXPECT_EQ(scrambling_.statesMade.load(), ends.size());
        EXPECT_EQ(scrambling_.statesReleased.load(), ends.size());
        EXPECT_EQ(scrambling_.faults.load(), 0u);
        EXPECT_EQ(counting_.bytesReceived.load(), fed);
    }

    const bool filtered_;
    std::chrono::seconds duration_ { 0 };
    ThreadPool::_Handle* pool_;
    CountingFilter counting_;
    ScramblingFilter scrambling_;
    Net::FilterChain::_Handle* chain_;
    Net::Connector::_Handle* connector_ = nullptr;
    Net::Acceptor::_Handle* acceptor_ = nullptr;
    unsigned short port_ = 0;
    int connectContext_ = 0; // its address is the context of every ConnectEx

    LinkEndRegistry registry_;
    std::vector<std::thread> threads_;
    std::atomic<bool> stop_ { false };
    std::atomic<bool> traffic_ { true };
    std::atomic<bool> destroying_ { false };
    std::atomic<bool> closeNextOpened_ { false };
    std::atomic<std::size_t> pendingConnects_ { 0 };

    std::atomic<long long> links_ { 0 };
    std::atomic<long long> frames_ { 0 };
    std::atomic<long long> closes_ { 0 };
    std::atomic<long long> closesDue_ { 0 };
    std::atomic<long long> connectFailures_ { 0 };
    std::atomic<long long> linksDestroyed_ { 0 };
    std::atomic<int> wrongContexts_ { 0 };
    std::uint64_t lost_ = 0;
    long long destroyHangs_ = 0;
};

// Each of the two cases gets half of the soak's time.
class Soak : public testing::TestWithParam<bool> { };

TEST_P(Soak, LinksKeepEveryByteWhileOpeningClosingAndSendingFromEverywhere)
{
    const std::chrono::seconds duration = Reliability::Duration(std::chrono::seconds(30)) / 2;
    SoakRun run(GetParam());
    run.Run(std::max(duration, std::chrono::seconds(1)));
}

INSTANTIATE_TEST_SUITE_P(Links, Soak, testing::Values(true, false),
    [](const testing::TestParamInfo<bool>& info) { return info.param ? "ThroughFilters" : "WithoutFilters"; });

} // namespace
} // namespace Halvrin::Testing::Soak
