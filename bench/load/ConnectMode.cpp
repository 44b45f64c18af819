// connrate: `connections` slots, each of which connects, sends `size` bytes, reads
// them back, checks them and closes, then starts over at once. Closing sends a reset
// (SO_LINGER of 0) rather than a FIN, so the client's ports never pile up in TIME_WAIT
// and the rate measures the servers, not the port range. The slots are dealt out to
// the threads; each thread runs a level-triggered readiness loop over its slots.
//
// Over TLS an exchange is a full handshake (sessions are never resumed), the bytes
// through the session, and close_notify before the reset.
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

// A run of failed connects this long ends the thread: the server is not answering.
constexpr unsigned int FailureRunLimit = 1000;

struct Slot {
    Socket fd = NoSocket;
    SSL* session = nullptr; // over TLS
    bool secured = false; // the handshake has completed (always, without TLS)
    std::uint64_t number = 0; // which exchange, for its pattern
    std::uint64_t seed = 0;
    unsigned int sent = 0;
    unsigned int received = 0;
    bool connected = false;
    Clock::time_point startedAt {};
};

class ConnectWorker final : public LoadWorker {
public:
    ConnectWorker(const Settings& settings, Control& control, const Pattern& pattern, const TlsClient& tls,
        const sockaddr_in& address, unsigned int index, unsigned int slots)
        : LoadWorker(settings, control, pattern)
        , tls_(tls)
        , slots_(slots)
        , address_(address)
        , nextNumber_(static_cast<std::uint64_t>(index) << 40)
    { }

    ~ConnectWorker()
    {
        for (Slot& slot : slots_)
            Release(slot);
    }

    void Run()
    {
        if (!loop_.Open()) {
            tally_.errors += 1;
            return;
        }
        std::vector<std::uint8_t> buffer(Pattern::MaxSpan);
        Begin();
        for (Slot& slot : slots_)
            Open(slot);
        ReadyEvent events[256];
        while (NextTurn(open_)) {
            if (failureRun_ >= FailureRunLimit) {
                std::fprintf(stderr, "load: %u connects in a row failed; giving up\n", failureRun_);
                break;
            }
            const int count = WaitForEvents(events, 256);
            if (count < 0)
                break;
            for (int i = 0; i < count; ++i)
                Handle(*static_cast<Slot*>(OwnerOf(events[i])), ReadinessOf(events[i]), buffer.data());
            tally_.Publish(control_);
            // A slot whose socket or connect failed at once tries again.
            for (Slot& slot : slots_)
                if (slot.fd == NoSocket && !stopping_)
                    Open(slot);
            if (open_ > 0 && now_ - lastProgress_ > StallLimit) {
                std::fprintf(stderr, "load: no exchange completed for 3 s; the server stalled\n");
                tally_.errors += 1;
                break;
            }
        }
        tally_.lost += open_;
    }

private:
    void Open(Slot& slot)
    {
        if (stopping_)
            return;
        slot = Slot {};
        slot.number = nextNumber_++;
        slot.seed = Pattern::SeedOf(slot.number);
        slot.startedAt = now_;
        slot.fd = OpenSocket(SocketKind::Stream, true);
        if (slot.fd == NoSocket) {
            Fail(slot, "socket");
            return;
        }
        SetResetOnClose(slot.fd);
        SetNoDelay(slot.fd);
        if (!ConnectSocket(slot.fd, address_) && !ConnectPending(LastSocketError())) {
            Fail(slot, "connect");
            return;
        }
        if (!loop_.Add(slot.fd, Writable, &slot)) {
            Fail(slot, "watching the socket");
            return;
        }
        open_ += 1;
    }

    void Fail(Slot& slot, const char* what)
    {
        if (tally_.errors < 5)
            std::fprintf(stderr, "load: exchange %s failed: %s\n", what, SocketErrorText(LastSocketError()).c_str());
        tally_.errors += 1;
        failureRun_ += 1;
        Release(slot);
    }

    // Frees the slot's session (close_notify first) and closes its socket.
    void Release(Slot& slot)
    {
        EndSession(slot.session);
        slot.session = nullptr;
        if (slot.fd != NoSocket) {
            loop_.Closing(slot.fd);
            CloseSocket(slot.fd);
        }
        slot.fd = NoSocket;
    }

    // Asks the loop for `events` on the slot's socket.
    void Watch(Slot& slot, std::uint32_t events) { loop_.Change(slot.fd, events, &slot); }

    // Moves the handshake on; true once it has completed, false while it waits (for
    // the events it asked for) or after it failed (the slot has started over).
    bool Secure(Slot& slot)
    {
        if (slot.session == nullptr) {
            slot.session = tls_.NewSession(slot.fd);
            if (slot.session == nullptr) {
                SetSocketError(ProtocolFailure);
                End(slot, "TLS setup");
                return false;
            }
        }
        switch (ContinueHandshake(slot.session)) {
        case Handshake::Done:
            slot.secured = true;
            Watch(slot, Writable);
            return true;
        case Handshake::WantRead:
            Watch(slot, Readable | PeerEnded);
            return false;
        case Handshake::WantWrite:
            Watch(slot, Writable);
            return false;
        case Handshake::Failed:
            break;
        }
        SetSocketError(ProtocolFailure);
        End(slot, "handshake");
        return false;
    }

    void Handle(Slot& slot, std::uint32_t events, std::uint8_t* buffer)
    {
        if (slot.fd == NoSocket)
            return;
        if (!slot.connected) {
            const int error = PendingError(slot.fd);
            if (error != 0 || (events & Failed)) {
                SetSocketError(error);
                End(slot, "connect");
                return;
            }
            slot.connected = true;
            slot.secured = !tls_.Enabled();
            failureRun_ = 0;
        }
        if (!slot.secured && !Secure(slot))
            return;
        if (slot.sent < settings_.size) {
            const ssize_t n
                = SendSome(slot.fd, slot.session, pattern_.At(slot.seed + slot.sent), settings_.size - slot.sent);
            if (n < 0 && !WouldBlock(LastSocketError()) && !Interrupted(LastSocketError())) {
                End(slot, "send");
                return;
            }
            if (n > 0)
                slot.sent += static_cast<unsigned int>(n);
            if (slot.sent == settings_.size)
                Watch(slot, Readable | PeerEnded);
            return;
        }
        for (;;) {
            const ssize_t got = ReadSome(slot.fd, slot.session, buffer, Pattern::MaxSpan);
            if (got > 0) {
                const auto bytes = static_cast<unsigned int>(got);
                if (slot.received + bytes > settings_.size)
                    tally_.mismatches += slot.received + bytes - settings_.size;
                const unsigned int checked = std::min(bytes, settings_.size - slot.received);
                tally_.mismatches += pattern_.CountMismatches(buffer, checked, slot.seed + slot.received);
                tally_.bytesChecked += checked;
                slot.received += checked;
                if (slot.received == settings_.size) {
                    Done(slot);
                    return;
                }
                continue;
            }
            if (got < 0 && Interrupted(LastSocketError()))
                continue;
            if (got < 0 && WouldBlock(LastSocketError()))
                return;
            // An end of stream leaves no error of its own: an older one would be reported.
            if (got == 0)
                SetSocketError(0);
            End(slot, got == 0 ? "read (end of stream)" : "read");
            return;
        }
    }

    void Done(Slot& slot)
    {
        if (measuring_) {
            tally_.operations += 1;
            tally_.bytes += settings_.size;
            AddLatency(slot.startedAt);
        }
        lastProgress_ = now_;
        Release(slot);
        open_ -= 1;
        Open(slot);
    }

    // An exchange that went wrong after its connect was posted: counted, and the slot
    // starts over.
    void End(Slot& slot, const char* what)
    {
        const bool answered = slot.received == settings_.size;
        if (!answered) {
            const int error = LastSocketError();
            if (tally_.errors < 5)
                std::fprintf(stderr, "load: exchange %s failed: %s\n", what,
                    error != 0 ? SocketErrorText(error).c_str() : "closed early");
            tally_.errors += 1;
            tally_.lost += 1;
        }
        if (!slot.connected)
            failureRun_ += 1;
        Release(slot);
        open_ -= 1;
        Open(slot);
    }

    const TlsClient& tls_;
    std::vector<Slot> slots_;
    sockaddr_in address_ {};
    std::uint64_t nextNumber_;
    std::uint64_t open_ = 0; // exchanges under way
    unsigned int failureRun_ = 0;
};

class ConnectMode final : public ThreadedMode<ConnectWorker> {
public:
    using ThreadedMode::ThreadedMode;

    bool Start() override
    {
        sockaddr_in address {};
        if (!ServerAddress(settings_, address) || !tls_.Ready())
            return false;
        const unsigned int threads = ThreadsFor(settings_);
        for (unsigned int t = 0; t < threads; ++t) {
            const unsigned int slots = settings_.connections / threads + (t < settings_.connections % threads ? 1 : 0);
            workers_.Add(settings_, control_, pattern_, tls_, address, t, slots);
        }
        workers_.Launch();
        return true;
    }
};

} // namespace

std::unique_ptr<Mode> MakeConnectMode(const Settings& settings, Control& control)
{
    return std::make_unique<ConnectMode>(settings, control);
}

} // namespace Load
