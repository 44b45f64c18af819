// pingpong, pipeline and bulk: every link keeps `window` messages of `size` bytes in
// flight; as soon as the echo of its oldest message is complete, the link counts the
// round trip and sends one more. pingpong is a window of 1, bulk one link with big
// messages. The links are connected up front, dealt out to the threads in turn, and each
// thread runs a level-triggered readiness loop over its share.
//
// A link's stream is Pattern::At(seed + offset), so a link needs no buffer of what it
// sent: it checks each read against the pattern at the offset it has received up to.
// Over TLS, each link completes its handshake while it is connected, before the clock
// starts, and then reads and writes through its session.
#include "BenchSockets.h"
#include "LoadPattern.h"
#include "LoadRun.h"
#include "LoadWorker.h"
#include "TlsClient.h"
#include "WorkerThreads.h"

#include <algorithm>
#include <cstdio>
#include <thread>
#include <vector>

namespace Load {

namespace {

using namespace BenchSockets;

constexpr std::size_t ReadSize = 65536;
constexpr std::size_t MaxWrite = Pattern::MaxSpan;

struct StreamLink {
    Socket fd = NoSocket;
    SSL* session = nullptr; // over TLS
    std::uint64_t seed = 0;
    std::uint64_t sent = 0; // bytes written to the socket
    std::uint64_t target = 0; // bytes of the messages issued so far
    std::uint64_t received = 0; // bytes read back (and checked)
    std::uint64_t issued = 0; // messages issued
    std::uint64_t completed = 0; // messages whose echo is complete
    std::vector<Clock::time_point> issuedAt; // by message number modulo the window
    bool writeArmed = false;
    bool dead = false;
};

class StreamWorker final : public LoadWorker {
public:
    StreamWorker(const Settings& settings, Control& control, const Pattern& pattern)
        : LoadWorker(settings, control, pattern)
    { }

    ~StreamWorker()
    {
        for (StreamLink& link : links_) {
            EndSession(link.session);
            if (link.fd != NoSocket)
                CloseSocket(link.fd);
        }
    }

    void Adopt(Socket fd, SSL* session, std::uint64_t number)
    {
        StreamLink link;
        link.fd = fd;
        link.session = session;
        link.seed = Pattern::SeedOf(number);
        link.issuedAt.resize(settings_.window);
        links_.push_back(std::move(link));
    }

    bool Prepare()
    {
        if (!loop_.Open())
            return false;
        for (StreamLink& link : links_)
            if (!loop_.Add(link.fd, Readable | PeerEnded, &link))
                return false;
        return true;
    }

    void Run()
    {
        std::vector<std::uint8_t> buffer(ReadSize);
        Begin();
        for (StreamLink& link : links_) {
            for (unsigned int i = 0; i < settings_.window; ++i)
                Issue(link);
            Flush(link);
        }
        ReadyEvent events[256];
        while (NextTurn(InFlight())) {
            const int count = WaitForEvents(events, 256);
            if (count < 0)
                break;
            for (int i = 0; i < count; ++i) {
                auto& link = *static_cast<StreamLink*>(OwnerOf(events[i]));
                if (link.dead)
                    continue;
                if (ReadinessOf(events[i]) & (Readable | PeerEnded | HungUp | Failed))
                    Receive(link, buffer.data());
                if (!link.dead)
                    Flush(link);
            }
            tally_.Publish(control_);
            if (InFlight() > 0 && now_ - lastProgress_ > StallLimit) {
                std::fprintf(stderr, "load: no echo for %lld s with messages in flight; the server stalled\n",
                    static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(StallLimit).count()));
                tally_.errors += 1;
                break;
            }
        }
        for (StreamLink& link : links_)
            if (!link.dead && link.received < link.target)
                tally_.lost += link.target - link.received;
    }

private:
    std::uint64_t InFlight() const { return inFlight_; }

    void Issue(StreamLink& link)
    {
        link.issuedAt[link.issued % settings_.window] = now_;
        link.issued += 1;
        link.target += settings_.size;
        inFlight_ += 1;
    }

    void Kill(StreamLink& link, const char* why)
    {
        if (link.dead)
            return;
        if (!stopping_ || link.received < link.target) {
            std::fprintf(stderr, "load: link closed (%s) with %llu bytes unanswered\n", why,
                static_cast<unsigned long long>(link.target - link.received));
            tally_.errors += 1;
            tally_.lost += link.target - link.received;
        }
        link.dead = true;
        inFlight_ -= link.issued - link.completed;
        loop_.Remove(link.fd);
    }

    void Receive(StreamLink& link, std::uint8_t* buffer)
    {
        for (;;) {
            const ssize_t got = ReadSome(link.fd, link.session, buffer, ReadSize);
            if (got > 0) {
                const auto bytes = static_cast<std::size_t>(got);
                const std::uint64_t expectedUpTo = link.sent;
                const std::uint64_t wrong = pattern_.CountMismatches(buffer, bytes, link.seed + link.received);
                if (link.received + bytes > expectedUpTo)
                    tally_.mismatches += link.received + bytes - expectedUpTo; // bytes nobody sent
                if (wrong != 0 && tally_.mismatches == 0)
                    std::fprintf(stderr, "load: first mismatch near stream offset %llu\n",
                        static_cast<unsigned long long>(link.received));
                tally_.mismatches += wrong;
                tally_.bytesChecked += bytes;
                link.received += bytes;
                Complete(link);
                // Level-triggered: anything left in the socket is reported again. A
                // session hands out one record at a time and may hold more that the
                // socket no longer shows, so it is read until it has to wait.
                if (bytes < ReadSize && link.session == nullptr)
                    return;
                continue;
            }
            if (got == 0) {
                Kill(link, "end of stream");
                return;
            }
            const int error = LastSocketError();
            if (Interrupted(error))
                continue;
            if (!WouldBlock(error))
                Kill(link, SocketErrorText(error).c_str());
            return;
        }
    }

    void Complete(StreamLink& link)
    {
        while (link.completed < link.issued && link.received >= (link.completed + 1) * settings_.size) {
            if (measuring_) {
                AddLatency(link.issuedAt[link.completed % settings_.window]);
                tally_.operations += 1;
                tally_.bytes += settings_.size;
            }
            link.completed += 1;
            inFlight_ -= 1;
            lastProgress_ = now_;
            if (!stopping_)
                Issue(link);
        }
    }

    void Flush(StreamLink& link)
    {
        while (link.sent < link.target) {
            const std::size_t chunk
                = static_cast<std::size_t>(std::min<std::uint64_t>(link.target - link.sent, MaxWrite));
            const ssize_t n = SendSome(link.fd, link.session, pattern_.At(link.seed + link.sent), chunk);
            if (n > 0) {
                link.sent += static_cast<std::uint64_t>(n);
                continue;
            }
            const int error = n < 0 ? LastSocketError() : 0;
            if (n < 0 && Interrupted(error))
                continue;
            if (n < 0 && WouldBlock(error)) {
                if (!link.writeArmed)
                    Arm(link, true);
                return;
            }
            Kill(link, n < 0 ? SocketErrorText(error).c_str() : "send returned 0");
            return;
        }
        if (link.writeArmed)
            Arm(link, false);
    }

    void Arm(StreamLink& link, bool writable)
    {
        loop_.Change(link.fd, Readable | PeerEnded | (writable ? Writable : 0u), &link);
        link.writeArmed = writable;
    }

    std::vector<StreamLink> links_;
    std::uint64_t inFlight_ = 0; // messages issued and not yet echoed, over the live links
};

// Connects (and, with `tls`, shakes hands) within a few seconds, then makes the socket
// non-blocking. NoSocket when it could not (LastSocketError() says why); `session` is
// the TLS session, null without TLS.
Socket ConnectBlocking(const sockaddr_in& address, const TlsClient& tls, SSL*& session)
{
    session = nullptr;
    const Socket fd = OpenSocket(SocketKind::Stream, false);
    if (fd == NoSocket)
        return NoSocket;
    SetBlockingTimeouts(fd, 5);
    const auto fail = [&] {
        const int error = LastSocketError();
        EndSession(session);
        session = nullptr;
        CloseSocket(fd);
        SetSocketError(error);
        return NoSocket;
    };
    if (!ConnectSocket(fd, address))
        return fail();
    SetNoDelay(fd);
    if (tls.Enabled()) {
        session = tls.NewSession(fd);
        // On a blocking socket the handshake runs to its end (or its time limit) here.
        if (session == nullptr || ContinueHandshake(session) != Handshake::Done) {
            SetSocketError(ProtocolFailure);
            return fail();
        }
    }
    if (!SetNonBlocking(fd))
        return fail();
    return fd;
}

class StreamMode final : public ThreadedMode<StreamWorker> {
public:
    using ThreadedMode::ThreadedMode;

    bool Start() override
    {
        sockaddr_in address {};
        if (!ServerAddress(settings_, address) || !tls_.Ready())
            return false;
        const unsigned int threads = ThreadsFor(settings_);
        for (unsigned int t = 0; t < threads; ++t)
            workers_.Add(settings_, control_, pattern_);
        for (unsigned int id = 0; id < settings_.connections; ++id) {
            SSL* session = nullptr;
            const Socket fd = ConnectBlocking(address, tls_, session);
            if (fd == NoSocket) {
                std::fprintf(stderr, "load: connect %u of %u failed: %s\n", id + 1, settings_.connections,
                    SocketErrorText(LastSocketError()).c_str());
                return false;
            }
            workers_[id % threads].Adopt(fd, session, id);
        }
        return workers_.PrepareAndLaunch();
    }
};

} // namespace

std::unique_ptr<Mode> MakeStreamMode(const Settings& settings, Control& control)
{
    return std::make_unique<StreamMode>(settings, control);
}

} // namespace Load
