// Bulk transfers over 20 ms and 50 ms round trips: one link of this library sends a
// checked stream from host a to host b, and the same transfer with plain blocking
// sockets on the same path gives what the path allows. A library that fixed its
// socket buffers too small, or stalled its sends while the window grows, falls far
// short of the plain sockets there while looking fine over loopback.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "CheckedPairs.h"
#include "Network/Acceptor.h"
#include "Network/Connector.h"
#include "Network/Link.h"
#include "Network/LinkExtensions.h"
#include "Reliability.h"
#include "System/Stream.h"
#include "System/ThreadPool.h"
#include "TestNetwork.h"
#include "TestSupport.h"

namespace Halvrin::Testing::NetPath {
namespace {

namespace Net = ::Halvrin::Network;
namespace Stream = ::Halvrin::System::Stream;
namespace ThreadPool = ::Halvrin::System::Threading::ThreadPool;

// Both sizes are whole multiples of kChunk, 768 chunks for 48 MiB and 256 for 16 MiB, so the
// sending loops stop exactly at kBytes. A size that is not a multiple would make them send past
// it.
constexpr std::uint64_t kBytes = (HALVRIN_TEST_SCALE > 1 ? 16ULL : 48ULL) * 1024 * 1024;
constexpr unsigned int kChunk = 64 * 1024;
constexpr std::uint64_t kSeed = 42;

// The bytes depend only on the seed and the stream offset, so a receiver can work out what belongs
// at a position without sharing a buffer with the sender.
std::vector<std::uint8_t> Chunk(std::uint64_t offset, unsigned int size)
{
    std::vector<std::uint8_t> bytes(size);
    for (unsigned int i = 0; i < size; ++i)
        bytes[i] = PatternByte(kSeed, offset + i);
    return bytes;
}

// Counts and checks what one receiving end got.
struct Receiver {
    // Doubles as the stream position at which the next block is checked. A lost or repeated byte
    // therefore shifts every later comparison and shows up in `wrong`.
    std::atomic<std::uint64_t> received { 0 };
    std::atomic<long long> wrong { 0 };
    Signal done;

    // Calls for one receiver must follow one another in stream order, since the position is loaded
    // and stored in separate steps and an overlapping call would lose an update. With 65536 bytes
    // already received, a block of 1000 is compared with positions 65536 to 66535 and leaves
    // 66536. Reaching kBytes wakes whoever waits on `done`.
    void Take(const std::uint8_t* bytes, std::size_t size)
    {
        const std::uint64_t at = received.load(std::memory_order_relaxed);
        long long bad = 0;
        for (std::size_t i = 0; i < size; ++i)
            bad += bytes[i] != PatternByte(kSeed, at + i);
        wrong += bad;
        received.store(at + size, std::memory_order_release);
        if (at + size >= kBytes)
            done.Notify();
    }
};

// Decimal megabytes: 50,331,648 bytes in 10 seconds give about 5.03.
double MegabytesPerSecond(std::uint64_t bytes, std::chrono::steady_clock::duration elapsed)
{
    return static_cast<double>(bytes) / 1e6 / std::chrono::duration<double>(elapsed).count();
}

// The same transfer with plain blocking sockets and the system's own buffer sizing.
double PlainSockets(TestNetwork& network, unsigned short port, Receiver& receiver)
{
    // Every failure ends in -1, which the test's check for a rate above zero turns into a failed
    // transfer.
    int listener = -1;
    {
        // Only the making of the listener needs host b. Accepted sockets belong to the listener's
        // namespace, so the reading thread can run outside it.
        TestNetwork::Enter inB(network, Host::B);
        listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        ::inet_pton(AF_INET, kAddressB, &address.sin_addr);
        // Listening begins before the clock and before the connect, so the connect finds an open
        // port. A backlog of 1 is enough for the single connection.
        if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || ::listen(listener, 1) != 0)
            return -1;
    }
    // Until the join below, this thread alone feeds the receiver, which gives Take the
    // one-at-a-time calls it needs.
    std::thread reading([&] {
        const int accepted = ::accept(listener, nullptr, nullptr);
        std::vector<std::uint8_t> buffer(256 * 1024);
        for (;;) {
            const ssize_t got = ::recv(accepted, buffer.data(), buffer.size(), 0);
            // Zero means the sender closed its end, a negative value an error; both end the
            // reading, and the byte count then tells whether everything came.
            if (got <= 0)
                break;
            receiver.Take(buffer.data(), static_cast<std::size_t>(got));
        }
        ::close(accepted);
    });
    // The clock starts before the connect, so the handshake's round trip is counted here just as
    // it is in LibraryLink.
    const auto start = std::chrono::steady_clock::now();
    {
        TestNetwork::Enter inA(network, Host::A);
        const int sending = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        ::inet_pton(AF_INET, kAddressB, &address.sin_addr);
        if (::connect(sending, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
            for (std::uint64_t sent = 0; sent < kBytes;) {
                // Making the pattern costs time inside the measured loop. LibraryLink does the
                // same for each chunk, which keeps the two rates comparable.
                const std::vector<std::uint8_t> chunk = Chunk(sent, kChunk);
                std::size_t off = 0;
                // A send may take only part of the chunk, so `off` moves on by what was accepted
                // and the rest is offered again.
                while (off < chunk.size()) {
                    // MSG_NOSIGNAL turns a connection closed by the peer into an error result;
                    // without it SIGPIPE would end the whole test process.
                    const ssize_t put = ::send(sending, chunk.data() + off, chunk.size() - off, MSG_NOSIGNAL);
                    if (put <= 0)
                        break;
                    off += static_cast<std::size_t>(put);
                }
                // A chunk cut short means the inner loop met an error, so the outer loop ends too,
                // and closing the socket lets the reader finish.
                if (off < chunk.size())
                    break;
                sent += kChunk;
            }
        }
        ::close(sending);
    }
    // The reader stops only at the end of the stream, so the sending socket has to be closed
    // first. Taking the time after the join counts until the last byte was read, not merely until
    // it was handed to the kernel.
    reading.join();
    const auto elapsed = std::chrono::steady_clock::now() - start;
    ::close(listener);
    return receiver.received.load() >= kBytes ? MegabytesPerSecond(kBytes, elapsed) : -1;
}

// Receiving side of the library's transfer: the acceptor's callbacks.
void Accepted(Net::Acceptor::_Handle*, Net::Link::_Handle* link, void*)
{
    // Asks for the first data; after that AcceptorReceived asks again at the end of each call, and
    // without either request the stream would stop.
    Net::Link::Recv(link, kChunk);
}
void AcceptorReceived(Net::Acceptor::_Handle*, Net::Link::_Handle* link, void* data)
{
    // The read stream stays locked only while its bytes are copied out. The byte-by-byte check
    // runs on the copy, so it does not hold the lock.
    Stream::_Handle* stream = Net::Link::LockReadStream(link);
    std::vector<std::uint8_t> bytes(Stream::GetSize(stream));
    Stream::Read(stream, bytes.data(), static_cast<unsigned int>(bytes.size()));
    Net::Link::UnlockReadStream(link);
    static_cast<Receiver*>(data)->Take(bytes.data(), bytes.size());
    // Asked for only after Take has returned, because Take needs its blocks one at a time and in
    // order.
    Net::Link::Recv(link, kChunk);
}
// Nothing to do on a close: the transfer counts as complete by its bytes, through the receiver's
// `done`.
void AcceptorClosed(Net::Acceptor::_Handle*, Net::Link::_Handle*, void*) { }

// The sending side: a connector's link, kept with a reference of the test's.
struct SenderEnd {
    // Guards `link`, which ConnectedEx sets on a callback thread while the test thread waits for
    // it.
    std::mutex lock;
    std::condition_variable changed;
    Net::Link::_Handle* link = nullptr;
};
void ConnectedEx(Net::Connector::_Handle*, Net::Link::_Handle* link, void* data, void*)
{
    auto* end = static_cast<SenderEnd*>(data);
    // The reference is taken before the link is published, so the test thread can go on using it
    // after this callback returns. LibraryLink gives it back with Release.
    Net::Link::AddRef(link);
    std::lock_guard<std::mutex> guard(end->lock);
    end->link = link;
    end->changed.notify_all();
}
void ConnectorReceived(Net::Connector::_Handle*, Net::Link::_Handle*, void*) { }
void Disconnected(Net::Connector::_Handle*, Net::Link::_Handle*, void*) { }

double LibraryLink(TestNetwork& network, unsigned short port, Receiver& receiver)
{
    // The pool's threads start inside host a and stay there, even after the test thread has left
    // that namespace. Both the acceptor and the connector are made on this pool.
    ThreadPool::_Handle* pool = nullptr;
    {
        TestNetwork::Enter inA(network, Host::A);
        pool = ThreadPool::CreateHandle(2);
    }
    Net::Acceptor::_Handle* acceptor = Net::Acceptor::CreateHandle(pool, nullptr);
    Net::Connector::_Handle* connector = Net::Connector::CreateHandle(pool, nullptr);
    SenderEnd end;
    Net::Acceptor::SetOnAccepted(acceptor, &Accepted, &receiver);
    Net::Acceptor::SetOnReceived(acceptor, &AcceptorReceived, &receiver);
    Net::Acceptor::SetOnClosed(acceptor, &AcceptorClosed, &receiver);
    Net::Connector::SetOnConnectedEx(connector, &ConnectedEx, &end);
    Net::Connector::SetOnReceived(connector, &ConnectorReceived, &end);
    Net::Connector::SetOnDisconnected(connector, &Disconnected, &end);
    // Stays -1 unless the receiver reports all bytes, so a failed bind, connect or send and a
    // timeout all look the same to the caller.
    double rate = -1;
    bool started = false;
    {
        TestNetwork::Enter inB(network, Host::B);
        // The acceptor has to be started within host b, and before the connect, so that the
        // address is there to bind and the port is open when host a calls.
        started = Net::Acceptor::AddBinding(acceptor, kAddressB, port, true) && Net::Acceptor::Start(acceptor);
    }
    const auto start = std::chrono::steady_clock::now();
    bool connected = false;
    if (started) {
        TestNetwork::Enter inA(network, Host::A);
        connected = Net::Connector::ConnectEx(connector, kAddressB, port, 10000, nullptr);
    }
    if (connected) {
        std::unique_lock<std::mutex> guard(end.lock);
        // ConnectedEx may have run before this wait begins; the predicate then holds at once and
        // no notification is missed.
        end.changed.wait_for(guard, Limit(), [&] { return end.link != nullptr; });
    }
    if (end.link != nullptr) {
        // Keeps a few chunks queued so the link never waits for the program.
        for (std::uint64_t sent = 0; sent < kBytes;) {
            // The limit is tested before a chunk is added: at exactly 262,144 queued bytes one
            // more goes in, so this loop can bring the queue to 327,680 but not beyond.
            if (Net::Link::GetQueuedBytes(end.link) > 4 * kChunk) {
                std::unique_lock<std::mutex> guard(end.lock);
                // Serves as a short sleep. ConnectedEx is the only notifier, so normally the time
                // runs out, and an early wake merely checks the queue again.
                end.changed.wait_for(guard, std::chrono::microseconds(200));
                continue;
            }
            const std::vector<std::uint8_t> chunk = Chunk(sent, kChunk);
            if (!Net::Link::Send(end.link, chunk.data(), kChunk))
                break;
            sent += kChunk;
        }
        // Waits for the receiver, not for the last Send, so the rate covers delivery of every
        // byte, as in PlainSockets.
        if (receiver.done.WaitFor(1, Limit(std::chrono::seconds(120))))
            rate = MegabytesPerSecond(kBytes, std::chrono::steady_clock::now() - start);
        Net::Link::Release(end.link);
    }
    // Both owners go before the pool they were made on. Their callbacks hold the addresses of
    // `end` and `receiver`, which must outlive these calls.
    Net::Connector::DestroyHandle(connector);
    Net::Acceptor::DestroyHandle(acceptor);
    ThreadPool::DestroyHandle(pool);
    return rate;
}

// The parameter is the delay in one direction, in milliseconds.
class PathBulk : public ::testing::TestWithParam<int> { };

TEST_P(PathBulk, ReachesWhatPlainSocketsReachOnThePath)
{
    HALVRIN_NETPATH_REQUIRE_NETWORK();
    const int oneWayMs = GetParam();
    TestNetwork network;
    ASSERT_TRUE(network.Ok()) << network.Error();
    // No jitter, so both transfers meet the same fixed delay; 10 here makes a round trip of about
    // 20 ms.
    ASSERT_TRUE(network.Delay(oneWayMs, 0));
    // No window or threshold remembered from one transfer for the next.
    for (Host host : { Host::A, Host::B })
        ASSERT_TRUE(network.Sysctl(host, "net.ipv4.tcp_no_metrics_save", "1"));

    Receiver plainReceived;
    const double plain = PlainSockets(network, 7402, plainReceived);
    ASSERT_GT(plain, 0) << "the plain transfer did not complete";
    EXPECT_EQ(plainReceived.wrong.load(), 0);

    // A fresh receiver, because the position and the count of wrong bytes must start at zero for
    // the second stream.
    Receiver libraryReceived;
    std::atomic<long long> roundTrip { -1 };
    // Runs beside the transfer, so the pings share the path with its data. The value stays -1 if
    // none come back.
    std::thread probe([&] { roundTrip = network.RoundTripMicros(10); }); // under the library's load
    const double library = LibraryLink(network, 7403, libraryReceived);
    // Joined before the next ASSERT, which returns from the test on failure; destroying a thread
    // that is still joinable would end the process.
    probe.join();
    ASSERT_GT(library, 0) << "the library's transfer did not complete: " << libraryReceived.received.load() << " of "
                          << kBytes << " bytes";
    EXPECT_EQ(libraryReceived.wrong.load(), 0) << "bytes arrived that were never sent";

    // Figures are whole numbers, so rates are given in kB/s: 5.03 MB/s becomes about 5030.
    Reliability::Figure("path bulk, " + std::to_string(2 * oneWayMs) + " ms round trip",
        { { "bytes", static_cast<long long>(kBytes) }, { "plain_kB_per_s", static_cast<long long>(plain * 1000) },
            { "library_kB_per_s", static_cast<long long>(library * 1000) },
            { "library_percent_of_plain", static_cast<long long>(100 * library / plain) },
            { "round_trip_us_under_load", roundTrip.load() } });
    // Generous: the machine is shared, and one transfer against one other swings (from
    // two thirds to one and a half times in repeated runs). A buffer fixed small, or a
    // send path that stalls while the window grows, lands far below this.
    EXPECT_GT(library, plain / 3) << "the library reaches " << library << " MB/s where plain sockets reach " << plain;
}

// The 10 and 25 ms each way give the 20 and 50 ms round trips, under names ending in OneWay10ms
// and OneWay25ms.
INSTANTIATE_TEST_SUITE_P(RoundTrips, PathBulk, ::testing::Values(10, 25),
    [](const ::testing::TestParamInfo<int>& info) { return "OneWay" + std::to_string(info.param) + "ms"; });

} // namespace
} // namespace Halvrin::Testing::NetPath
