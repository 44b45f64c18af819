// How fast a TCP echo server built on the library is, against the same server written
// straight on the kernel's sockets.
//
// Three servers echo every byte they receive:
//  - library:      an Acceptor on a pool of --threads workers; OnAccepted posts a
//                  receive, OnReceived reads the link's read stream, sends the bytes
//                  back and posts the next receive;
//  - raw epoll:    --threads edge-triggered epoll loops, one per thread, the accepted
//                  connections dealt out to the loops in turn;
//  - raw blocking: one thread per connection, read() then write() in a loop.
// All three are driven by the same load generator, a raw level-triggered epoll client
// (one thread for one link, --client-threads threads for many), so only the server
// differs between their rows. A second client built on the library (a Connector on its
// own pool of --threads workers) drives the library and the raw epoll server too, to
// show what the client side of the library costs.
//
// Workloads, every message 64 bytes:
//  - ping-pong: one link, one message in flight; round trips per second, p50 and p99
//    latency;
//  - many links: --links links (100), each with one message in flight; messages per
//    second and latency.
// Every echoed byte is checked: each message carries its link number and sequence
// number, and the client compares the whole echo with what it sent.
//
// The run lasts about --seconds N in all (default 15), split evenly between the ten
// measurements, each of which warms up before it counts. --only library, epoll or
// blocking keeps one server's measurements, for a profiler. Every wait has a limit and a
// watchdog ends a run that hangs, so a broken server shows up as a message and a
// failed exit, never as a stuck bench. The exit status is non-zero when any echo was
// wrong or missing, or a link failed.

#include "Network/Acceptor.h"
#include "Network/Connector.h"
#include "Network/Link.h"
#include "Network/LinkConfig.h"
#include "System/Diagnostics.h"
#include "System/Stream.h"
#include "System/ThreadPool.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

namespace Net = ::Halvrin::Network;
namespace Pool = ::Halvrin::System::Threading::ThreadPool;
namespace Stream = ::Halvrin::System::Stream;
using Clock = std::chrono::steady_clock;

constexpr unsigned int MessageSize = 64;
constexpr const char* Loopback = "127.0.0.1";

// ---------------------------------------------------------------------------------------
// Options

struct Options {
    double seconds = 15.0; // all ten measurements together
    unsigned int threads = 4; // library pool workers and raw epoll loops
    unsigned int clientThreads = 4; // raw client threads for the many-links workload
    unsigned int links = 100;
    unsigned int recvSize = 4096; // size of each receive the library server posts
    std::string only; // one server's rows only ("library", "epoll" or "blocking"), for a profiler
};

std::optional<Options> ParseOptions(int argc, char** argv)
{
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        const bool hasValue = i + 1 < argc;
        if (argument == "--seconds" && hasValue) {
            options.seconds = std::atof(argv[++i]);
        } else if (argument == "--threads" && hasValue) {
            options.threads = static_cast<unsigned int>(std::atoi(argv[++i]));
        } else if (argument == "--client-threads" && hasValue) {
            options.clientThreads = static_cast<unsigned int>(std::atoi(argv[++i]));
        } else if (argument == "--links" && hasValue) {
            options.links = static_cast<unsigned int>(std::atoi(argv[++i]));
        } else if (argument == "--recv-size" && hasValue) {
            options.recvSize = static_cast<unsigned int>(std::atoi(argv[++i]));
        } else if (argument == "--only" && hasValue
            && (std::string(argv[i + 1]) == "library" || std::string(argv[i + 1]) == "epoll"
                || std::string(argv[i + 1]) == "blocking")) {
            options.only = argv[++i];
        } else {
            std::fprintf(stderr,
                "usage: %s [--seconds N] [--threads N] [--client-threads N] [--links N] [--recv-size N]\n"
                "          [--only library|epoll|blocking]\n",
                argv[0]);
            return std::nullopt;
        }
    }
    if (options.seconds < 1.0 || options.threads == 0 || options.clientThreads == 0 || options.links == 0
        || options.recvSize == 0) {
        std::fprintf(stderr, "--seconds must be at least 1, the counts and sizes at least 1\n");
        return std::nullopt;
    }
    options.clientThreads = std::min(options.clientThreads, options.links);
    return options;
}

// ---------------------------------------------------------------------------------------
// Watchdog: every phase arms it with a limit; a phase that overruns ends the process.

class Watchdog {
public:
    Watchdog()
        : thread_([this] { Run(); })
    { }
    ~Watchdog()
    {
        stop_.store(true);
        thread_.join();
    }
    void Arm(const char* phase, double seconds)
    {
        const auto deadline
            = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
        std::lock_guard guard(mutex_);
        phase_ = phase;
        deadline_ = deadline;
    }

private:
    void Run()
    {
        while (!stop_.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            std::lock_guard guard(mutex_);
            if (phase_ != nullptr && Clock::now() > deadline_) {
                std::fprintf(stderr, "watchdog: \"%s\" did not finish in time; giving up\n", phase_);
                std::fflush(stderr);
                _exit(3);
            }
        }
    }
    std::mutex mutex_;
    const char* phase_ = nullptr;
    Clock::time_point deadline_ {};
    std::atomic<bool> stop_ { false };
    std::thread thread_;
};

Watchdog* watchdog = nullptr;

// ---------------------------------------------------------------------------------------
// Messages: each one names its link and its sequence number, so a byte that is lost,
// repeated, reordered or delivered to the wrong link is seen.

void FillMessage(std::uint8_t* out, std::uint32_t link, std::uint64_t sequence)
{
    std::memcpy(out, &link, sizeof link);
    std::memcpy(out + 4, &sequence, sizeof sequence);
    for (unsigned int i = 12; i < MessageSize; ++i)
        out[i] = static_cast<std::uint8_t>(sequence * 131 + link * 31 + i * 7);
}

// Latencies of one client thread or link, in nanoseconds, and its counts.
struct Tally {
    std::uint64_t messages = 0; // round trips completed while measuring
    std::uint64_t mismatches = 0; // echoes that differ from what was sent
    std::uint64_t failures = 0; // links that failed, stalled or closed early
    std::uint64_t lost = 0; // messages still unanswered when the run ended
    std::vector<std::uint32_t> latencies;

    void Add(const Tally& other)
    {
        messages += other.messages;
        mismatches += other.mismatches;
        failures += other.failures;
        lost += other.lost;
        latencies.insert(latencies.end(), other.latencies.begin(), other.latencies.end());
    }
};

// The two switches that every client watches: counting starts when `measuring` is set
// and ends when `stopping` is, after which no new message is sent.
struct RunControl {
    std::atomic<bool> measuring { false };
    std::atomic<bool> stopping { false };
};

std::uint32_t NanosecondsSince(Clock::time_point start)
{
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
    return static_cast<std::uint32_t>(std::min<long long>(ns, 0xFFFFFFFF));
}

void SetNoDelay(int fd)
{
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

bool SetNonBlocking(int fd)
{
    const int flags = fcntl(fd, F_GETFL, 0);
    return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// A loopback port that was free a moment ago, for the library's acceptor, which is
// told a port rather than asked for one. The caller retries when it is taken meanwhile.
unsigned short ProbeFreePort()
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return 0;
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    unsigned short port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0
        && getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    close(fd);
    return port;
}

// A listening socket on 127.0.0.1 and a port of the kernel's choice; -1 on failure.
int ListenOnLoopback(unsigned short& port, bool nonBlocking)
{
    const int fd = socket(AF_INET, SOCK_STREAM | (nonBlocking ? SOCK_NONBLOCK : 0), 0);
    if (fd < 0)
        return -1;
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 4096) != 0
        || getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        close(fd);
        return -1;
    }
    port = ntohs(address.sin_port);
    return fd;
}

// ---------------------------------------------------------------------------------------
// Servers

class EchoServer {
public:
    virtual ~EchoServer() = default;
    virtual const char* Name() const = 0;
    // Listening on 127.0.0.1 and Port() once it returns true.
    virtual bool Start() = 0;
    // Closes every connection and ends every thread of the server.
    virtual void Stop() = 0;
    // Faults the server saw itself (a receive or send the library refused, say).
    virtual std::uint64_t Faults() const { return 0; }
    unsigned short Port() const { return port_; }

protected:
    unsigned short port_ = 0;
};

// The server on the library. Its callbacks run on pool threads with the link's delivery
// lock held, so they never block: each reads what the stream holds, queues it back and
// posts the next receive.
class LibraryEchoServer final : public EchoServer {
public:
    LibraryEchoServer(unsigned int threads, unsigned int recvSize)
        : threads_(threads)
        , recvSize_(recvSize)
    { }
    ~LibraryEchoServer() override { Stop(); }
    const char* Name() const override { return "library"; }
    std::uint64_t Faults() const override { return faults_.load(); }

    bool Start() override
    {
        pool_ = Pool::CreateHandle(threads_);
        if (pool_ == nullptr)
            return false;
        acceptor_ = Net::Acceptor::CreateHandle(pool_, nullptr);
        if (acceptor_ == nullptr)
            return false;
        Net::Acceptor::SetOnAccepted(acceptor_, &OnAccepted, this);
        Net::Acceptor::SetOnReceived(acceptor_, &OnReceived, this);
        Net::Acceptor::SetOnClosed(acceptor_, &OnClosed, this);
        for (int attempt = 0; attempt < 20; ++attempt) {
            const unsigned short port = ProbeFreePort();
            if (port == 0 || !Net::Acceptor::AddBinding(acceptor_, Loopback, port, false))
                continue;
            if (Net::Acceptor::Start(acceptor_)) {
                port_ = port;
                return true;
            }
            Net::Acceptor::RemoveBinding(acceptor_, Loopback, port);
        }
        return false;
    }

    void Stop() override
    {
        Net::Acceptor::DestroyHandle(acceptor_);
        acceptor_ = nullptr;
        Pool::DestroyHandle(pool_);
        pool_ = nullptr;
    }

private:
    static void OnAccepted(Net::Acceptor::_Handle*, Net::Link::_Handle* link, void* userData)
    {
        auto* self = static_cast<LibraryEchoServer*>(userData);
        Net::LinkConfig::SetValue(Net::Link::GetConfig(link), "TcpNoDelay", true);
        if (!Net::Link::Recv(link, self->recvSize_))
            self->faults_.fetch_add(1);
    }

    static void OnReceived(Net::Acceptor::_Handle*, Net::Link::_Handle* link, void* userData)
    {
        auto* self = static_cast<LibraryEchoServer*>(userData);
        thread_local std::uint8_t buffer[65536];
        Stream::_Handle* stream = Net::Link::LockReadStream(link);
        for (;;) {
            const unsigned int bytes = Stream::Read(stream, buffer, sizeof buffer);
            if (bytes == 0)
                break;
            if (!Net::Link::Send(link, buffer, bytes))
                self->faults_.fetch_add(1);
        }
        Net::Link::UnlockReadStream(link);
        // A closing link refuses the receive with NotStarted; that is its normal end.
        if (!Net::Link::Recv(link, self->recvSize_)
            && Halvrin::System::Diagnostics::GetLastError() != Net::ErrorCode::NotStarted)
            self->faults_.fetch_add(1);
    }

    static void OnClosed(Net::Acceptor::_Handle*, Net::Link::_Handle*, void*) { }

    unsigned int threads_;
    unsigned int recvSize_;
    Pool::_Handle* pool_ = nullptr;
    Net::Acceptor::_Handle* acceptor_ = nullptr;
    std::atomic<std::uint64_t> faults_ { 0 };
};

// One thread per connection, blocking reads and writes.
class BlockingEchoServer final : public EchoServer {
public:
    ~BlockingEchoServer() override { Stop(); }
    const char* Name() const override { return "raw blocking"; }

    bool Start() override
    {
        listenFd_ = ListenOnLoopback(port_, false);
        if (listenFd_ < 0)
            return false;
        acceptThread_ = std::thread([this] { AcceptLoop(); });
        return true;
    }

    void Stop() override
    {
        if (listenFd_ < 0)
            return;
        // shutdown wakes the accept; shutting the connections down wakes their reads.
        shutdown(listenFd_, SHUT_RDWR);
        acceptThread_.join();
        close(listenFd_);
        listenFd_ = -1;
        std::vector<std::thread> threads;
        {
            std::lock_guard guard(mutex_);
            for (const int fd : connections_)
                shutdown(fd, SHUT_RDWR);
            threads.swap(threads_);
        }
        for (auto& thread : threads)
            thread.join();
        for (const int fd : connections_)
            close(fd);
        connections_.clear();
    }

private:
    void AcceptLoop()
    {
        for (;;) {
            const int fd = accept(listenFd_, nullptr, nullptr);
            if (fd < 0) {
                if (errno == EINTR || errno == ECONNABORTED)
                    continue;
                return;
            }
            SetNoDelay(fd);
            std::lock_guard guard(mutex_);
            connections_.push_back(fd);
            threads_.emplace_back([fd] { Serve(fd); });
        }
    }

    static void Serve(int fd)
    {
        std::uint8_t buffer[65536];
        for (;;) {
            const ssize_t got = read(fd, buffer, sizeof buffer);
            if (got <= 0) {
                if (got < 0 && errno == EINTR)
                    continue;
                return;
            }
            ssize_t sent = 0;
            while (sent < got) {
                const ssize_t n = send(fd, buffer + sent, static_cast<size_t>(got - sent), MSG_NOSIGNAL);
                if (n < 0) {
                    if (errno == EINTR)
                        continue;
                    return;
                }
                sent += n;
            }
        }
    }

    int listenFd_ = -1;
    std::thread acceptThread_;
    std::mutex mutex_;
    std::vector<int> connections_;
    std::vector<std::thread> threads_;
};

// Edge-triggered epoll loops, one per thread. Loop 0 also accepts and deals the new
// connections out to the loops in turn; a connection then belongs to its loop alone.
class EpollEchoServer final : public EchoServer {
public:
    explicit EpollEchoServer(unsigned int threads)
        : loops_(threads)
    { }
    ~EpollEchoServer() override { Stop(); }
    const char* Name() const override { return "raw epoll"; }

    bool Start() override
    {
        listenFd_ = ListenOnLoopback(port_, true);
        stopFd_ = eventfd(0, EFD_NONBLOCK);
        if (listenFd_ < 0 || stopFd_ < 0)
            return false;
        for (auto& loop : loops_) {
            loop.epollFd = epoll_create1(0);
            if (loop.epollFd < 0)
                return false;
            epoll_event event {};
            event.events = EPOLLIN;
            event.data.ptr = &stopFd_;
            epoll_ctl(loop.epollFd, EPOLL_CTL_ADD, stopFd_, &event);
        }
        epoll_event event {};
        event.events = EPOLLIN | EPOLLET;
        event.data.ptr = &listenFd_;
        epoll_ctl(loops_[0].epollFd, EPOLL_CTL_ADD, listenFd_, &event);
        for (auto& loop : loops_)
            loop.thread = std::thread([this, &loop] { Run(loop); });
        return true;
    }

    void Stop() override
    {
        if (stopFd_ < 0)
            return;
        const std::uint64_t one = 1;
        if (write(stopFd_, &one, sizeof one) != sizeof one)
            std::fprintf(stderr, "raw epoll: cannot signal the loops to stop\n");
        for (auto& loop : loops_) {
            if (loop.thread.joinable())
                loop.thread.join();
            if (loop.epollFd >= 0)
                close(loop.epollFd);
            loop.epollFd = -1;
        }
        for (Connection* connection : connections_) {
            close(connection->fd);
            delete connection;
        }
        connections_.clear();
        close(stopFd_);
        stopFd_ = -1;
        if (listenFd_ >= 0)
            close(listenFd_);
        listenFd_ = -1;
    }

private:
    struct Connection {
        int fd;
        std::vector<std::uint8_t> pending; // bytes the socket would not take yet
    };
    struct Loop {
        int epollFd = -1;
        std::thread thread;
    };

    void Run(Loop& loop)
    {
        epoll_event events[128];
        std::uint8_t buffer[65536];
        for (;;) {
            const int count = epoll_wait(loop.epollFd, events, 128, -1);
            if (count < 0) {
                if (errno == EINTR)
                    continue;
                return;
            }
            for (int i = 0; i < count; ++i) {
                void* const tag = events[i].data.ptr;
                if (tag == &stopFd_)
                    return;
                if (tag == &listenFd_) {
                    AcceptAll();
                    continue;
                }
                auto* connection = static_cast<Connection*>(tag);
                if (!Serve(*connection, events[i].events, buffer, sizeof buffer))
                    Drop(connection);
            }
        }
    }

    void AcceptAll()
    {
        for (;;) {
            const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK);
            if (fd < 0) {
                if (errno == EINTR || errno == ECONNABORTED)
                    continue;
                return; // EAGAIN: drained until the next edge
            }
            SetNoDelay(fd);
            auto* connection = new Connection { fd, {} };
            {
                std::lock_guard guard(mutex_);
                connections_.push_back(connection);
            }
            epoll_event event {};
            event.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
            event.data.ptr = connection;
            Loop& loop = loops_[nextLoop_++ % loops_.size()];
            epoll_ctl(loop.epollFd, EPOLL_CTL_ADD, fd, &event);
        }
    }

    // Reads until the socket is empty and writes everything back; false when the
    // connection has ended.
    static bool Serve(Connection& connection, std::uint32_t events, std::uint8_t* buffer, size_t size)
    {
        if (events & EPOLLERR)
            return false;
        if ((events & EPOLLOUT) && !Flush(connection))
            return false;
        if (!(events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP)))
            return true;
        for (;;) {
            const ssize_t got = read(connection.fd, buffer, size);
            if (got == 0)
                return false;
            if (got < 0) {
                if (errno == EINTR)
                    continue;
                return errno == EAGAIN || errno == EWOULDBLOCK;
            }
            if (!connection.pending.empty()) {
                connection.pending.insert(connection.pending.end(), buffer, buffer + got);
                continue;
            }
            ssize_t sent = 0;
            while (sent < got) {
                const ssize_t n = send(connection.fd, buffer + sent, static_cast<size_t>(got - sent), MSG_NOSIGNAL);
                if (n < 0) {
                    if (errno == EINTR)
                        continue;
                    if (errno != EAGAIN && errno != EWOULDBLOCK)
                        return false;
                    connection.pending.assign(buffer + sent, buffer + got);
                    break;
                }
                sent += n;
            }
        }
    }

    static bool Flush(Connection& connection)
    {
        size_t sent = 0;
        while (sent < connection.pending.size()) {
            const ssize_t n
                = send(connection.fd, connection.pending.data() + sent, connection.pending.size() - sent, MSG_NOSIGNAL);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                if (errno != EAGAIN && errno != EWOULDBLOCK)
                    return false;
                break;
            }
            sent += static_cast<size_t>(n);
        }
        connection.pending.erase(connection.pending.begin(), connection.pending.begin() + static_cast<long>(sent));
        return true;
    }

    // Closing the descriptor takes it out of its loop's epoll set.
    void Drop(Connection* connection)
    {
        std::lock_guard guard(mutex_);
        connections_.erase(std::find(connections_.begin(), connections_.end(), connection));
        close(connection->fd);
        delete connection;
    }

    std::vector<Loop> loops_;
    int listenFd_ = -1;
    int stopFd_ = -1;
    std::atomic<unsigned int> nextLoop_ { 0 };
    std::mutex mutex_; // connections_: taken on accept and close only
    std::vector<Connection*> connections_;
};

// ---------------------------------------------------------------------------------------
// Clients

class EchoClient {
public:
    virtual ~EchoClient() = default;
    virtual const char* Name() const = 0;
    // Connects every link and starts its first message; false when that fails.
    virtual bool Start(unsigned short port, RunControl& control) = 0;
    // After `stopping` is set: waits (within a limit) for the messages in flight,
    // closes every link and returns what was counted.
    virtual Tally Finish() = 0;
};

// The common load generator: level-triggered epoll, each thread owning a share of the
// links. A link sends its next message as soon as the echo of the last one is whole.
class RawEpollClient final : public EchoClient {
public:
    RawEpollClient(unsigned int links, unsigned int threads)
        : links_(links)
        , threads_(threads)
    { }
    ~RawEpollClient() override
    {
        for (auto& worker : workers_)
            if (worker->thread.joinable())
                worker->thread.join();
        for (auto& worker : workers_) {
            for (auto& link : worker->links)
                if (link.fd >= 0)
                    close(link.fd);
            if (worker->epollFd >= 0)
                close(worker->epollFd);
        }
    }
    const char* Name() const override { return "raw epoll"; }

    bool Start(unsigned short port, RunControl& control) override
    {
        control_ = &control;
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        for (unsigned int t = 0; t < threads_; ++t) {
            auto worker = std::make_unique<Worker>();
            worker->epollFd = epoll_create1(0);
            if (worker->epollFd < 0)
                return false;
            workers_.push_back(std::move(worker));
        }
        for (unsigned int id = 0; id < links_; ++id) {
            Worker& worker = *workers_[id % threads_];
            const int fd = socket(AF_INET, SOCK_STREAM, 0);
            if (fd < 0)
                return false;
            worker.links.push_back(Link { fd, id });
            if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
                std::fprintf(stderr, "raw client: connect failed: %s\n", std::strerror(errno));
                return false;
            }
            SetNoDelay(fd);
            SetNonBlocking(fd);
        }
        for (auto& worker : workers_) {
            for (auto& link : worker->links) {
                epoll_event event {};
                event.events = EPOLLIN | EPOLLRDHUP;
                event.data.ptr = &link;
                epoll_ctl(worker->epollFd, EPOLL_CTL_ADD, link.fd, &event);
            }
            worker->thread = std::thread([this, w = worker.get()] { Run(*w); });
        }
        return true;
    }

    Tally Finish() override
    {
        Tally total;
        for (auto& worker : workers_) {
            if (worker->thread.joinable())
                worker->thread.join();
            total.Add(worker->tally);
        }
        return total;
    }

private:
    struct Link {
        int fd;
        std::uint32_t id;
        std::uint64_t sequence = 0;
        bool inFlight = false;
        bool dead = false;
        unsigned int received = 0;
        Clock::time_point sentAt {};
        std::uint8_t expected[MessageSize] {};
        std::uint8_t echo[MessageSize] {};
    };
    struct Worker {
        int epollFd = -1;
        std::vector<Link> links;
        std::thread thread;
        Tally tally;
    };

    // Writes the whole message; 64 bytes always fit a socket with one message in
    // flight, but a short write is finished with a bounded wait rather than assumed.
    static bool SendNext(Link& link)
    {
        FillMessage(link.expected, link.id, link.sequence);
        link.sentAt = Clock::now();
        link.received = 0;
        unsigned int sent = 0;
        while (sent < MessageSize) {
            const ssize_t n = send(link.fd, link.expected + sent, MessageSize - sent, MSG_NOSIGNAL);
            if (n > 0) {
                sent += static_cast<unsigned int>(n);
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                pollfd waiting { link.fd, POLLOUT, 0 };
                if (poll(&waiting, 1, 1000) == 1)
                    continue;
            }
            return false;
        }
        link.inFlight = true;
        return true;
    }

    void Fail(Worker& worker, Link& link)
    {
        if (link.dead)
            return;
        link.dead = true;
        worker.tally.failures += 1;
        if (link.inFlight)
            worker.tally.lost += 1;
        link.inFlight = false;
        epoll_ctl(worker.epollFd, EPOLL_CTL_DEL, link.fd, nullptr);
    }

    // Reads what the link has; true once a whole echo has arrived and been checked.
    bool Receive(Worker& worker, Link& link)
    {
        for (;;) {
            const ssize_t got = read(link.fd, link.echo + link.received, MessageSize - link.received);
            if (got > 0) {
                link.received += static_cast<unsigned int>(got);
                if (link.received < MessageSize)
                    continue;
                if (!link.inFlight) {
                    worker.tally.mismatches += 1; // bytes nobody asked for
                    link.received = 0;
                    continue;
                }
                if (std::memcmp(link.echo, link.expected, MessageSize) != 0)
                    worker.tally.mismatches += 1;
                link.inFlight = false;
                link.received = 0;
                link.sequence += 1;
                return true;
            }
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                return false;
            Fail(worker, link); // end of stream or an error: the server dropped the link
            return false;
        }
    }

    void Run(Worker& worker)
    {
        worker.tally.latencies.reserve(1 << 20);
        for (auto& link : worker.links)
            if (!SendNext(link))
                Fail(worker, link);
        epoll_event events[128];
        auto lastProgress = Clock::now();
        Clock::time_point drainDeadline {};
        for (;;) {
            const bool stopping = control_->stopping.load(std::memory_order_relaxed);
            if (stopping && drainDeadline == Clock::time_point {})
                drainDeadline = Clock::now() + std::chrono::seconds(2);
            if (stopping) {
                const bool idle = std::none_of(
                    worker.links.begin(), worker.links.end(), [](const Link& link) { return link.inFlight; });
                if (idle || Clock::now() > drainDeadline)
                    break;
            }
            const int count = epoll_wait(worker.epollFd, events, 128, 20);
            if (count < 0 && errno != EINTR)
                break;
            for (int i = 0; i < count; ++i) {
                Link& link = *static_cast<Link*>(events[i].data.ptr);
                if (link.dead)
                    continue;
                if (!Receive(worker, link))
                    continue;
                lastProgress = Clock::now();
                if (control_->measuring.load(std::memory_order_relaxed) && !stopping) {
                    worker.tally.messages += 1;
                    worker.tally.latencies.push_back(NanosecondsSince(link.sentAt));
                }
                if (!control_->stopping.load(std::memory_order_relaxed) && !SendNext(link))
                    Fail(worker, link);
            }
            if (!stopping && Clock::now() - lastProgress > std::chrono::seconds(3)) {
                std::fprintf(stderr, "raw client: no echo for 3 s; the server stalled\n");
                for (auto& link : worker.links)
                    Fail(worker, link);
                break;
            }
        }
        for (auto& link : worker.links) {
            if (link.inFlight)
                worker.tally.lost += 1;
            close(link.fd);
            link.fd = -1;
        }
    }

    unsigned int links_;
    unsigned int threads_;
    RunControl* control_ = nullptr;
    std::vector<std::unique_ptr<Worker>> workers_;
};

// The client on the library: a Connector on a pool of its own. Each link's callbacks run
// one at a time under its delivery lock, so a link's state needs no lock of its own;
// the main thread takes that same lock (LockReadStream) to send the first message.
class LibraryClient final : public EchoClient {
public:
    LibraryClient(unsigned int links, unsigned int threads, unsigned int recvSize)
        : links_(links)
        , threads_(threads)
        , recvSize_(recvSize)
    { }
    ~LibraryClient() override { Shutdown(); }
    const char* Name() const override { return "library"; }

    bool Start(unsigned short port, RunControl& control) override
    {
        control_ = &control;
        pool_ = Pool::CreateHandle(threads_);
        if (pool_ == nullptr)
            return false;
        connector_ = Net::Connector::CreateHandle(pool_, nullptr);
        if (connector_ == nullptr)
            return false;
        Net::Connector::SetOnConnectedEx(connector_, &OnConnectedEx, this);
        Net::Connector::SetOnReceived(connector_, &OnReceived, this);
        Net::Connector::SetOnDisconnected(connector_, &OnDisconnected, this);
        for (unsigned int id = 0; id < links_; ++id) {
            auto state = std::make_unique<LinkState>();
            state->id = id;
            state->tally.latencies.reserve(links_ == 1 ? (1 << 20) : (1 << 16));
            if (!Net::Connector::ConnectEx(connector_, Loopback, port, 2000, state.get())) {
                std::fprintf(stderr, "library client: connect failed with code %u\n",
                    Halvrin::System::Diagnostics::GetLastError());
                return false;
            }
            states_.push_back(std::move(state));
        }
        // OnConnectedEx may follow Connect's return on a pool thread.
        const auto deadline = Clock::now() + std::chrono::seconds(5);
        while (connected_.load() < links_) {
            if (Clock::now() > deadline) {
                std::fprintf(
                    stderr, "library client: only %u of %u links reported connected\n", connected_.load(), links_);
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        for (auto& state : states_) {
            Net::Link::LockReadStream(state->link);
            const bool sent = SendNext(*state);
            Net::Link::UnlockReadStream(state->link);
            if (!sent)
                return false;
        }
        return true;
    }

    Tally Finish() override
    {
        const auto deadline = Clock::now() + std::chrono::seconds(2);
        while (inFlight_.load() > 0 && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        Shutdown();
        Tally total;
        for (auto& state : states_)
            total.Add(state->tally);
        total.lost += static_cast<std::uint64_t>(std::max(0, inFlight_.load()));
        total.failures += unexpectedCloses_.load();
        return total;
    }

private:
    struct LinkState {
        std::uint32_t id = 0;
        Net::Link::_Handle* link = nullptr; // our own reference, given back in Shutdown
        std::uint64_t sequence = 0;
        bool inFlight = false;
        unsigned int received = 0;
        Clock::time_point sentAt {};
        std::uint8_t expected[MessageSize] {};
        std::uint8_t echo[MessageSize] {};
        Tally tally;
    };

    // Runs under the link's delivery lock (a callback, or the main thread holding it).
    bool SendNext(LinkState& state)
    {
        FillMessage(state.expected, state.id, state.sequence);
        state.received = 0;
        state.sentAt = Clock::now();
        state.inFlight = true;
        inFlight_.fetch_add(1);
        if (Net::Link::Send(state.link, state.expected, MessageSize))
            return true;
        state.inFlight = false;
        inFlight_.fetch_sub(1);
        state.tally.failures += 1;
        return false;
    }

    static void OnConnectedEx(Net::Connector::_Handle*, Net::Link::_Handle* link, void* userData, void* context)
    {
        auto* self = static_cast<LibraryClient*>(userData);
        auto* state = static_cast<LinkState*>(context);
        Net::Link::AddRef(link);
        state->link = link;
        Net::Link::SetData(link, state);
        Net::LinkConfig::SetValue(Net::Link::GetConfig(link), "TcpNoDelay", true);
        if (!Net::Link::Recv(link, self->recvSize_))
            state->tally.failures += 1;
        self->connected_.fetch_add(1);
    }

    static void OnReceived(Net::Connector::_Handle*, Net::Link::_Handle* link, void* userData)
    {
        auto* self = static_cast<LibraryClient*>(userData);
        auto& state = *static_cast<LinkState*>(Net::Link::GetData(link));
        Stream::_Handle* stream = Net::Link::LockReadStream(link);
        while (Stream::GetSize(stream) > 0) {
            state.received += Stream::Read(stream, state.echo + state.received, MessageSize - state.received);
            if (state.received < MessageSize)
                continue;
            state.received = 0;
            if (!state.inFlight) {
                state.tally.mismatches += 1; // bytes nobody asked for
                continue;
            }
            if (std::memcmp(state.echo, state.expected, MessageSize) != 0)
                state.tally.mismatches += 1;
            state.sequence += 1;
            state.inFlight = false;
            self->inFlight_.fetch_sub(1);
            const bool stopping = self->control_->stopping.load(std::memory_order_relaxed);
            if (self->control_->measuring.load(std::memory_order_relaxed) && !stopping) {
                state.tally.messages += 1;
                state.tally.latencies.push_back(NanosecondsSince(state.sentAt));
            }
            if (!stopping)
                self->SendNext(state);
        }
        Net::Link::UnlockReadStream(link);
        if (!Net::Link::Recv(link, self->recvSize_)
            && Halvrin::System::Diagnostics::GetLastError() != Net::ErrorCode::NotStarted)
            state.tally.failures += 1;
    }

    static void OnDisconnected(Net::Connector::_Handle*, Net::Link::_Handle*, void* userData)
    {
        auto* self = static_cast<LibraryClient*>(userData);
        if (!self->control_->stopping.load())
            self->unexpectedCloses_.fetch_add(1);
    }

    // The connector closes every link and waits for their OnDisconnected; then our own
    // references go back, destroying the links here.
    void Shutdown()
    {
        Net::Connector::DestroyHandle(connector_);
        connector_ = nullptr;
        for (auto& state : states_) {
            if (state->link != nullptr)
                Net::Link::Release(state->link);
            state->link = nullptr;
        }
        Pool::DestroyHandle(pool_);
        pool_ = nullptr;
    }

    unsigned int links_;
    unsigned int threads_;
    unsigned int recvSize_;
    RunControl* control_ = nullptr;
    Pool::_Handle* pool_ = nullptr;
    Net::Connector::_Handle* connector_ = nullptr;
    std::vector<std::unique_ptr<LinkState>> states_;
    std::atomic<unsigned int> connected_ { 0 };
    std::atomic<int> inFlight_ { 0 };
    std::atomic<std::uint64_t> unexpectedCloses_ { 0 };
};

// ---------------------------------------------------------------------------------------
// Measurements

struct Row {
    std::string workload;
    std::string server;
    std::string client;
    bool ran = false;
    double perSecond = 0;
    double p50Us = 0;
    double p99Us = 0;
    std::uint64_t mismatches = 0;
    std::uint64_t lost = 0;
    std::uint64_t failures = 0;
};

double Percentile(std::vector<std::uint32_t>& values, double fraction)
{
    if (values.empty())
        return 0;
    const size_t index
        = std::min(values.size() - 1, static_cast<size_t>(fraction * static_cast<double>(values.size())));
    std::nth_element(values.begin(), values.begin() + static_cast<long>(index), values.end());
    return values[index] / 1000.0;
}

Row Measure(const char* workload, EchoServer& server, EchoClient& client, double slotSeconds)
{
    Row row;
    row.workload = workload;
    row.server = server.Name();
    row.client = client.Name();
    watchdog->Arm("server start", 10);
    if (!server.Start()) {
        std::fprintf(stderr, "%s: %s server does not start\n", workload, server.Name());
        row.failures = 1;
        return row;
    }
    watchdog->Arm("measurement", slotSeconds + 20);
    RunControl control;
    const bool started = client.Start(server.Port(), control);
    const auto warmUp = std::chrono::duration<double>(slotSeconds * 0.15);
    const auto measured = std::chrono::duration<double>(slotSeconds * 0.85);
    double seconds = 0;
    if (started) {
        std::this_thread::sleep_for(warmUp);
        const auto begin = Clock::now();
        control.measuring.store(true);
        std::this_thread::sleep_for(measured);
        control.stopping.store(true);
        seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    } else {
        control.stopping.store(true);
    }
    Tally tally = client.Finish();
    watchdog->Arm("server stop", 15);
    server.Stop();
    row.ran = started;
    row.perSecond = seconds > 0 ? static_cast<double>(tally.messages) / seconds : 0;
    row.p50Us = Percentile(tally.latencies, 0.50);
    row.p99Us = Percentile(tally.latencies, 0.99);
    row.mismatches = tally.mismatches;
    row.lost = tally.lost;
    row.failures = tally.failures + server.Faults() + (started ? 0 : 1);
    return row;
}

void PrintRows(const std::vector<Row>& rows)
{
    std::printf("\n%-22s %-13s %-10s %12s %9s %9s %10s %5s %8s\n", "workload", "server", "client", "msgs/s", "p50 us",
        "p99 us", "mismatches", "lost", "failures");
    for (const Row& row : rows)
        std::printf("%-22s %-13s %-10s %12.0f %9.1f %9.1f %10llu %5llu %8llu%s\n", row.workload.c_str(),
            row.server.c_str(), row.client.c_str(), row.perSecond, row.p50Us, row.p99Us,
            static_cast<unsigned long long>(row.mismatches), static_cast<unsigned long long>(row.lost),
            static_cast<unsigned long long>(row.failures), row.ran ? "" : "  (did not run)");
}

const Row* Find(const std::vector<Row>& rows, const std::string& workload, const char* server, const char* client)
{
    for (const Row& row : rows)
        if (row.workload == workload && row.server == server && row.client == client && row.ran)
            return &row;
    return nullptr;
}

void PrintRatio(const std::vector<Row>& rows, const std::string& workload, const char* client, const char* other)
{
    const Row* library = Find(rows, workload, "library", client);
    const Row* raw = Find(rows, workload, other, client);
    if (library == nullptr || raw == nullptr || raw->perSecond == 0 || raw->p50Us == 0 || raw->p99Us == 0)
        return;
    std::printf("%-22s client %-10s server library / %-13s msgs/s %5.2f   p50 %5.2f   p99 %5.2f\n", workload.c_str(),
        client, other, library->perSecond / raw->perSecond, library->p50Us / raw->p50Us, library->p99Us / raw->p99Us);
}

} // namespace

int main(int argc, char** argv)
{
    const std::optional<Options> parsed = ParseOptions(argc, argv);
    if (!parsed)
        return 2;
    const Options options = *parsed;
    Watchdog dog;
    watchdog = &dog;

    const double slot = options.seconds / 10.0;
    const std::string pingPong = "ping-pong, 1 link";
    const std::string many = std::to_string(options.links) + " links, 1 in flight";
    std::printf("TCP echo over loopback, %u-byte messages; library pool and raw epoll loops: %u threads; "
                "raw client: epoll, 1 thread for 1 link, %u threads for %u links; library client: Connector on "
                "its own %u-thread pool; library receives of %u bytes; %.1f s per measurement\n",
        MessageSize, options.threads, options.clientThreads, options.links, options.threads, options.recvSize, slot);
    std::fflush(stdout);

    std::vector<Row> rows;
    auto run = [&](const std::string& workload, auto makeServer, auto makeClient) {
        std::unique_ptr<EchoServer> server = makeServer();
        if (!options.only.empty() && std::string(server->Name()).find(options.only) == std::string::npos)
            return;
        std::unique_ptr<EchoClient> client = makeClient();
        rows.push_back(Measure(workload.c_str(), *server, *client, slot));
        std::printf(".");
        std::fflush(stdout);
    };
    auto library = [&] { return std::make_unique<LibraryEchoServer>(options.threads, options.recvSize); };
    auto epoll = [&] { return std::make_unique<EpollEchoServer>(options.threads); };
    auto blocking = [&] { return std::make_unique<BlockingEchoServer>(); };
    auto rawOne = [&] { return std::make_unique<RawEpollClient>(1, 1); };
    auto rawMany = [&] { return std::make_unique<RawEpollClient>(options.links, options.clientThreads); };
    auto libraryOne = [&] { return std::make_unique<LibraryClient>(1, options.threads, options.recvSize); };
    auto libraryMany
        = [&] { return std::make_unique<LibraryClient>(options.links, options.threads, options.recvSize); };

    run(pingPong, library, rawOne);
    run(pingPong, epoll, rawOne);
    run(pingPong, blocking, rawOne);
    run(pingPong, library, libraryOne);
    run(pingPong, epoll, libraryOne);
    run(many, library, rawMany);
    run(many, epoll, rawMany);
    run(many, blocking, rawMany);
    run(many, library, libraryMany);
    run(many, epoll, libraryMany);
    watchdog->Arm("report", 10);

    PrintRows(rows);
    std::printf("\nRatios, same client and same run (msgs/s above 1 = library faster; latency above 1 = library "
                "slower):\n");
    for (const std::string& workload : { pingPong, many }) {
        PrintRatio(rows, workload, "raw epoll", "raw epoll");
        PrintRatio(rows, workload, "raw epoll", "raw blocking");
        PrintRatio(rows, workload, "library", "raw epoll");
    }

    bool clean = true;
    for (const Row& row : rows)
        clean = clean && row.ran && row.mismatches == 0 && row.lost == 0 && row.failures == 0;
    std::printf("\n%s\n", clean ? "every echo checked: all bytes correct" : "FAILED: see mismatches, lost, failures");
    watchdog->Arm("exit", 10);
    return clean ? 0 : 1;
}
