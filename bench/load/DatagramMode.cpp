// udp: `connections` sockets, each connected to the server and keeping `window`
// datagrams of `size` bytes in flight; every echo is checked whole and answered with the
// next datagram. A datagram names its socket and sequence number in its first eight
// bytes and the rest follows the pattern from a place both numbers fix, so an echo that
// is damaged, cut, or meant for another socket shows. Loopback drops datagrams when a
// socket's buffer overflows; a socket that hears nothing for a while counts its window
// as lost and sends a new one, so the window never shrinks for good. Each turn reads
// every ready socket, one window's worth at most. A datagram's latency runs from its
// send to its checked echo.
#include "BenchSockets.h"
#include "LoadPattern.h"
#include "LoadRun.h"
#include "LoadWorker.h"
#include "WorkerThreads.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

namespace Load {

namespace {

using namespace BenchSockets;

constexpr auto QuietLimit = std::chrono::milliseconds(200);
constexpr unsigned int HeaderSize = 8;
constexpr unsigned int LargestDatagram = 65507; // over IPv4

// When the datagrams still in flight were sent, by sequence number modulo its size;
// each entry names its sequence number, so an echo of one long overwritten (a late
// one) is checked but not timed.
struct SendTimes {
    explicit SendTimes(unsigned int window)
        : entries(std::max(64u, 4 * window))
    { }

    void Record(std::uint32_t sequence, Clock::time_point at) { entries[sequence % entries.size()] = { sequence, at }; }

    bool Find(std::uint32_t sequence, Clock::time_point& at) const
    {
        const auto& entry = entries[sequence % entries.size()];
        at = entry.second;
        return entry.first == sequence;
    }

    std::vector<std::pair<std::uint32_t, Clock::time_point>> entries;
};

struct DatagramSocket {
    explicit DatagramSocket(unsigned int window)
        : sentAt(window)
    { }

    Socket fd = NoSocket;
    std::uint32_t id = 0;
    std::uint32_t nextSequence = 0;
    unsigned int outstanding = 0;
    Clock::time_point lastEcho {};
    SendTimes sentAt;
};

class DatagramWorker final : public LoadWorker {
public:
    DatagramWorker(const Settings& settings, Control& control, const Pattern& pattern, const sockaddr_in& server)
        : LoadWorker(settings, control, pattern)
        , server_(server)
        , out_(settings.size)
        , in_(65536)
    { }

    ~DatagramWorker()
    {
        for (DatagramSocket& socket : sockets_)
            if (socket.fd != NoSocket)
                CloseSocket(socket.fd);
    }

    bool Add(std::uint32_t id)
    {
        DatagramSocket socket(settings_.window);
        socket.id = id;
        socket.fd = OpenSocket(SocketKind::Datagram, true);
        if (socket.fd == NoSocket || !SetReceiveBuffer(socket.fd, 4 << 20) || !ConnectSocket(socket.fd, server_)) {
            std::fprintf(stderr, "load: udp socket: %s\n", SocketErrorText(LastSocketError()).c_str());
            if (socket.fd != NoSocket)
                CloseSocket(socket.fd);
            return false;
        }
        sockets_.push_back(socket);
        return true;
    }

    bool Prepare()
    {
        if (!loop_.Open())
            return false;
        for (DatagramSocket& socket : sockets_)
            if (!loop_.Add(socket.fd, Readable, &socket))
                return false;
        return true;
    }

    void Run()
    {
        Begin();
        for (DatagramSocket& socket : sockets_) {
            socket.lastEcho = now_;
            for (unsigned int i = 0; i < settings_.window; ++i)
                SendNext(socket);
        }
        ReadyEvent events[64];
        // A datagram that has not come back by then never will: loopback dropped it.
        while (NextTurn(Outstanding(), std::chrono::milliseconds(500))) {
            const int count = WaitForEvents(events, 64);
            if (count < 0)
                break;
            for (int i = 0; i < count; ++i)
                Receive(*static_cast<DatagramSocket*>(OwnerOf(events[i])));
            tally_.Publish(control_);
            if (!stopping_)
                RefillQuietSockets();
            if (now_ - lastProgress_ > StallLimit) {
                std::fprintf(stderr, "load: no datagram came back for 3 s; the server stalled\n");
                tally_.errors += 1;
                break;
            }
        }
        tally_.lost += Outstanding();
    }

private:
    std::uint64_t Outstanding() const
    {
        std::uint64_t total = 0;
        for (const DatagramSocket& socket : sockets_)
            total += socket.outstanding;
        return total;
    }

    static std::uint64_t PositionOf(std::uint32_t id, std::uint32_t sequence)
    {
        return Pattern::SeedOf(id) + static_cast<std::uint64_t>(sequence) * 131u;
    }

    void SendNext(DatagramSocket& socket)
    {
        const std::uint32_t sequence = socket.nextSequence++;
        std::memcpy(out_.data(), &socket.id, 4);
        std::memcpy(out_.data() + 4, &sequence, 4);
        std::memcpy(out_.data() + HeaderSize, pattern_.At(PositionOf(socket.id, sequence)) + HeaderSize,
            settings_.size - HeaderSize);
        socket.sentAt.Record(sequence, now_);
        const ssize_t n = SendDatagram(socket.fd, out_.data(), settings_.size);
        if (n == static_cast<ssize_t>(settings_.size))
            socket.outstanding += 1;
        else
            tally_.lost += 1; // refused by the local socket: as good as dropped
    }

    // Takes at most a window's worth of echoes from the socket per turn; the loop reports
    // a socket with more again on the next turn. A server that answers as fast as the
    // socket is read would otherwise keep this thread on the one socket while its other
    // sockets went unread, until they counted their windows as lost.
    void Receive(DatagramSocket& socket)
    {
        for (unsigned int taken = 0; taken < settings_.window; ++taken) {
            const ssize_t got = ReceiveDatagram(socket.fd, in_.data(), in_.size());
            if (got < 0) {
                const int error = LastSocketError();
                if (Interrupted(error))
                    continue;
                if (!WouldBlock(error)) {
                    if (tally_.errors < 5)
                        std::fprintf(stderr, "load: udp receive: %s\n", SocketErrorText(error).c_str());
                    tally_.errors += 1;
                }
                return;
            }
            std::uint32_t id = 0;
            std::uint32_t sequence = 0;
            std::memcpy(&id, in_.data(), 4);
            std::memcpy(&sequence, in_.data() + 4, 4);
            const bool whole = got == static_cast<ssize_t>(settings_.size) && id == socket.id
                && sequence < socket.nextSequence
                && pattern_.CountMismatches(
                       in_.data() + HeaderSize, settings_.size - HeaderSize, PositionOf(id, sequence) + HeaderSize)
                    == 0;
            Clock::time_point sentAt {};
            if (!whole) {
                tally_.mismatches += 1;
            } else {
                tally_.bytesChecked += settings_.size;
                if (measuring_) {
                    tally_.operations += 1;
                    tally_.bytes += settings_.size;
                    if (socket.sentAt.Find(sequence, sentAt))
                        AddLatency(sentAt);
                }
            }
            if (socket.outstanding > 0)
                socket.outstanding -= 1;
            socket.lastEcho = now_;
            lastProgress_ = now_;
            if (!stopping_)
                SendNext(socket);
        }
    }

    // Echoes of a window given up on that still come are checked and counted as usual.
    void RefillQuietSockets()
    {
        for (DatagramSocket& socket : sockets_) {
            if (now_ - socket.lastEcho <= QuietLimit)
                continue;
            tally_.lost += socket.outstanding;
            socket.outstanding = 0;
            socket.lastEcho = now_;
            for (unsigned int i = 0; i < settings_.window; ++i)
                SendNext(socket);
        }
    }

    const sockaddr_in server_;
    std::vector<DatagramSocket> sockets_;
    std::vector<std::uint8_t> out_;
    std::vector<std::uint8_t> in_;
};

class DatagramMode final : public ThreadedMode<DatagramWorker> {
public:
    using ThreadedMode::ThreadedMode;

    bool Start() override
    {
        if (settings_.size < HeaderSize || settings_.size > LargestDatagram) {
            std::fprintf(stderr, "load: udp datagrams are %u to %u bytes\n", HeaderSize, LargestDatagram);
            return false;
        }
        sockaddr_in server {};
        if (!ServerAddress(settings_, server))
            return false;
        const unsigned int threads = ThreadsFor(settings_);
        for (unsigned int t = 0; t < threads; ++t)
            workers_.Add(settings_, control_, pattern_, server);
        for (unsigned int id = 0; id < settings_.connections; ++id)
            if (!workers_[id % threads].Add(id))
                return false;
        return workers_.PrepareAndLaunch();
    }
};

} // namespace

std::unique_ptr<Mode> MakeDatagramMode(const Settings& settings, Control& control)
{
    return std::make_unique<DatagramMode>(settings, control);
}

} // namespace Load
