// How the library's acceptor copes with many live links at once.
//
// A client of our own opens --links links (19,000) to one acceptor on loopback: raw
// non-blocking connects, a batch at a time, never more than --window of them connected
// but not yet reported through OnAccepted, so the listen queue never overflows and the
// figure is the library's pace rather than SYN retransmission timers. The client runs in
// a child process, so that its descriptors do not count against the server's limit.
//
// Figures, all on the server side:
//  - time to open: from the first connect until OnAccepted has run for every link;
//  - memory per idle link: growth of the resident set (/proc/self/statm) from before
//    the first connect to after the last OnAccepted, divided by the links. Each link has
//    one receive of --recv-size bytes posted, as an idle server link would (0 posts
//    none);
//  - time to close: Acceptor::DestroyHandle, which closes every link and returns once
//    OnClosed has run for each. The client then checks that every one of its sockets
//    saw the end of the stream.
//
// The same client first opens as many links to a raw accept loop (one thread in a
// blocking accept that keeps every socket, then closes them all newest first), the floor
// that the two times are compared with.
//
// The descriptor limit is raised to its hard limit; when that is too low for --links
// plus a small reserve, fewer links are opened and the run says so. Every wait has a
// limit and a watchdog ends a parent or a child that hangs, so a broken acceptor shows
// up as a message and a failed exit. The figures are printed as a table and once more
// on FIGURE lines for scripts/bench.

#include "Network/Acceptor.h"
#include "Network/Link.h"
#include "System/Diagnostics.h"
#include "System/ThreadPool.h"

#include "BenchSockets.h"
#include "Watchdog.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace Net = ::Halvrin::Network;
namespace Pool = ::Halvrin::System::Threading::ThreadPool;
using Clock = std::chrono::steady_clock;

constexpr const char* Loopback = "127.0.0.1";
// Descriptors the server keeps for itself beyond its links: standard streams, pipes to
// the client, the listening socket and whatever the pool holds.
constexpr unsigned int ReservedDescriptors = 64;

struct Options {
    unsigned int links = 19000;
    unsigned int threads = 4; // pool workers
    unsigned int recvSize = 4096; // receive posted on every accepted link; 0 for none
    unsigned int batch = 500; // connects outstanding at once
    unsigned int window = 2000; // links connected but not yet accepted, at most
};

std::optional<Options> ParseOptions(int argc, char** argv)
{
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        const bool hasValue = i + 1 < argc;
        if (argument == "--links" && hasValue) {
            options.links = static_cast<unsigned int>(std::atoi(argv[++i]));
        } else if (argument == "--threads" && hasValue) {
            options.threads = static_cast<unsigned int>(std::atoi(argv[++i]));
        } else if (argument == "--recv-size" && hasValue) {
            options.recvSize = static_cast<unsigned int>(std::atoi(argv[++i]));
        } else if (argument == "--batch" && hasValue) {
            options.batch = static_cast<unsigned int>(std::atoi(argv[++i]));
        } else if (argument == "--window" && hasValue) {
            options.window = static_cast<unsigned int>(std::atoi(argv[++i]));
        } else {
            std::fprintf(
                stderr, "usage: %s [--links N] [--threads N] [--recv-size N] [--batch N] [--window N]\n", argv[0]);
            return std::nullopt;
        }
    }
    if (options.links == 0 || options.threads == 0 || options.batch == 0 || options.window == 0) {
        std::fprintf(stderr, "the counts must be at least 1\n");
        return std::nullopt;
    }
    return options;
}

// The counters that both processes see: the server writes them, the client paces its
// connects by `accepted`.
struct SharedCounters {
    std::atomic<std::uint64_t> accepted { 0 };
    std::atomic<std::uint64_t> closed { 0 };
    std::atomic<std::uint64_t> recvFailures { 0 };
};
static_assert(std::atomic<std::uint64_t>::is_always_lock_free, "counters shared between processes");

// What the client reports back over its pipe.
struct ClientReport {
    std::uint32_t connected = 0;
    std::uint32_t failed = 0;
    std::uint32_t endsSeen = 0; // sockets that saw the end of the stream after the close
    double connectSeconds = 0;
};

enum class Command : std::uint8_t { Open = 1, WatchClose = 2, Reset = 3, Quit = 4 };

// The client's sockets come from several loopback addresses, with the port chosen at
// connect time (IP_BIND_ADDRESS_NO_PORT), so that each address has the whole ephemeral
// range to itself. From one address, the kernel's search for a free port grows costly
// once about half the range is in use, and the client, not the server, would set the pace.
constexpr unsigned int SourceAddresses = 8;

bool WriteAll(int fd, const void* data, size_t size)
{
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    while (size > 0) {
        const ssize_t n = write(fd, bytes, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        bytes += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// Reads exactly `size` bytes within `seconds`; false on a timeout or a closed pipe.
bool ReadAll(int fd, void* data, size_t size, double seconds)
{
    auto* bytes = static_cast<std::uint8_t*>(data);
    const auto deadline
        = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    while (size > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            return false;
        pollfd waiting { fd, POLLIN, 0 };
        const int ready = poll(&waiting, 1, static_cast<int>(std::min<long long>(left, 1000)));
        if (ready < 0 && errno != EINTR)
            return false;
        if (ready <= 0)
            continue;
        const ssize_t n = read(fd, bytes, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        bytes += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

double SecondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

long long ResidentBytes()
{
    std::FILE* file = std::fopen("/proc/self/statm", "r");
    if (file == nullptr)
        return -1;
    long long size = 0;
    long long resident = -1;
    if (std::fscanf(file, "%lld %lld", &size, &resident) != 2)
        resident = -1;
    std::fclose(file);
    return resident < 0 ? -1 : resident * sysconf(_SC_PAGESIZE);
}

// ---------------------------------------------------------------------------------------
// The client process

class ScaleClient {
public:
    ScaleClient(const Options& options, const SharedCounters& counters)
        : options_(options)
        , counters_(counters)
    { }
    ~ScaleClient() { Reset(); }

    // Closes every socket, ready for the next Open.
    void Reset()
    {
        for (const int fd : sockets_)
            close(fd);
        sockets_.clear();
        if (epollFd_ >= 0)
            close(epollFd_);
        epollFd_ = -1;
    }

    // Opens `links` links to the port, pacing by the server's accepted count.
    void Open(unsigned short port, unsigned int links, ClientReport& report)
    {
        epollFd_ = epoll_create1(0);
        if (epollFd_ < 0)
            return;
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        sockets_.reserve(links);
        const auto start = Clock::now();
        const auto deadline = start + std::chrono::seconds(90);
        unsigned int issued = 0;
        unsigned int pending = 0;
        std::vector<epoll_event> events(1024);
        while (report.connected + report.failed < links && Clock::now() < deadline) {
            const std::uint64_t accepted = counters_.accepted.load();
            while (issued < links && pending < options_.batch && issued - accepted < options_.window) {
                const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
                if (fd < 0) {
                    std::fprintf(stderr, "client: socket: %s\n", std::strerror(errno));
                    report.failed += links - issued;
                    issued = links;
                    break;
                }
                issued += 1;
                sockaddr_in source {};
                source.sin_family = AF_INET;
                source.sin_addr.s_addr = htonl(INADDR_LOOPBACK + 1 + issued % SourceAddresses);
                const int one = 1;
                setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
                if (bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0) {
                    close(fd);
                    report.failed += 1;
                    continue;
                }
                if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 && errno != EINPROGRESS) {
                    close(fd);
                    report.failed += 1;
                    continue;
                }
                epoll_event event {};
                event.events = EPOLLOUT;
                event.data.fd = fd;
                epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &event);
                pending += 1;
            }
            const int count = epoll_wait(epollFd_, events.data(), static_cast<int>(events.size()), 5);
            for (int i = 0; i < count; ++i) {
                const int fd = events[i].data.fd;
                int error = 0;
                socklen_t length = sizeof error;
                getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
                pending -= 1;
                if (error != 0) {
                    close(fd); // also takes it out of the epoll set
                    report.failed += 1;
                    continue;
                }
                // Quiet until the watch for the close turns reading on.
                epoll_event quiet {};
                quiet.data.fd = fd;
                epoll_ctl(epollFd_, EPOLL_CTL_MOD, fd, &quiet);
                sockets_.push_back(fd);
                report.connected += 1;
            }
        }
        report.connectSeconds = SecondsSince(start);
    }

    // Waits (within a limit) until every socket has seen the end of the stream.
    void WatchClose(ClientReport& report)
    {
        for (const int fd : sockets_) {
            epoll_event event {};
            event.events = EPOLLIN | EPOLLRDHUP;
            event.data.fd = fd;
            epoll_ctl(epollFd_, EPOLL_CTL_MOD, fd, &event);
        }
        const auto deadline = Clock::now() + std::chrono::seconds(15);
        std::vector<epoll_event> events(1024);
        std::uint8_t buffer[256];
        while (report.endsSeen < sockets_.size() && Clock::now() < deadline) {
            const int count = epoll_wait(epollFd_, events.data(), static_cast<int>(events.size()), 50);
            for (int i = 0; i < count; ++i) {
                const int fd = events[i].data.fd;
                const ssize_t n = read(fd, buffer, sizeof buffer);
                if (n > 0)
                    continue; // nothing is sent, but drain whatever came
                if (n < 0 && (errno == EAGAIN || errno == EINTR))
                    continue;
                epoll_ctl(epollFd_, EPOLL_CTL_DEL, fd, nullptr);
                report.endsSeen += 1;
            }
        }
    }

private:
    const Options& options_;
    const SharedCounters& counters_;
    int epollFd_ = -1;
    std::vector<int> sockets_;
};

int RunClient(const Options& options, const SharedCounters& counters, int commands, int reports)
{
    prctl(PR_SET_PDEATHSIG, SIGKILL); // never outlive the server
    // and never hang: the child has no thread of its own until this one.
    BenchSupport::Watchdog watchdog("scale_bench client");
    watchdog.Arm("the client", 180);
    ScaleClient client(options, counters);
    ClientReport report;
    for (;;) {
        Command command {};
        if (!ReadAll(commands, &command, sizeof command, 170))
            return 1;
        if (command == Command::Open) {
            std::uint16_t port = 0;
            std::uint32_t links = 0;
            if (!ReadAll(commands, &port, sizeof port, 5) || !ReadAll(commands, &links, sizeof links, 5))
                return 1;
            client.Open(port, links, report);
        } else if (command == Command::WatchClose) {
            client.WatchClose(report);
        } else if (command == Command::Reset) {
            client.Reset();
            report = ClientReport {};
        } else {
            return 0;
        }
        if (!WriteAll(reports, &report, sizeof report))
            return 1;
    }
}

// ---------------------------------------------------------------------------------------
// The server

struct ServerContext {
    SharedCounters* counters;
    unsigned int recvSize;
};

// The callbacks run on pool threads with the link's delivery lock held; they only count
// and post the receive that keeps an idle link listening.
void OnAccepted(Net::Acceptor::_Handle*, Net::Link::_Handle* link, void* userData)
{
    auto* context = static_cast<ServerContext*>(userData);
    if (context->recvSize > 0 && !Net::Link::Recv(link, context->recvSize))
        context->counters->recvFailures.fetch_add(1);
    context->counters->accepted.fetch_add(1);
}

void OnReceived(Net::Acceptor::_Handle*, Net::Link::_Handle*, void*) { }

void OnClosed(Net::Acceptor::_Handle*, Net::Link::_Handle*, void* userData)
{
    static_cast<ServerContext*>(userData)->counters->closed.fetch_add(1);
}

// Raises the soft descriptor limit to the hard one and returns how many links fit.
unsigned int RaiseDescriptorLimit(unsigned int wanted)
{
    rlimit limit {};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return 0;
    const rlim_t needed = static_cast<rlim_t>(wanted) + ReservedDescriptors;
    rlimit raised = limit;
    raised.rlim_cur = raised.rlim_max = std::max(limit.rlim_max, needed);
    if (setrlimit(RLIMIT_NOFILE, &raised) != 0) {
        // Without the right to raise the hard limit, go as far as it allows.
        raised.rlim_max = limit.rlim_max;
        raised.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &raised);
    }
    getrlimit(RLIMIT_NOFILE, &limit);
    std::printf("descriptor limit: soft %llu, hard %llu\n", static_cast<unsigned long long>(limit.rlim_cur),
        static_cast<unsigned long long>(limit.rlim_max));
    if (limit.rlim_cur >= needed)
        return wanted;
    return limit.rlim_cur > ReservedDescriptors ? static_cast<unsigned int>(limit.rlim_cur - ReservedDescriptors) : 0;
}

bool WaitFor(const std::atomic<std::uint64_t>& counter, std::uint64_t target, double seconds)
{
    const auto deadline
        = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    while (counter.load() < target) {
        if (Clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

// The server's end of the pipes to the client process.
class ClientChannel {
public:
    ClientChannel(int commands, int reports)
        : commands_(commands)
        , reports_(reports)
    { }
    bool Open(unsigned short port, unsigned int links, ClientReport& report)
    {
        const Command command = Command::Open;
        const std::uint16_t wirePort = port;
        const std::uint32_t wireLinks = links;
        return WriteAll(commands_, &command, sizeof command) && WriteAll(commands_, &wirePort, sizeof wirePort)
            && WriteAll(commands_, &wireLinks, sizeof wireLinks) && ReadAll(reports_, &report, sizeof report, 100);
    }
    bool WatchClose(ClientReport& report) { return Ask(Command::WatchClose, report, 25); }
    bool Reset()
    {
        ClientReport ignored;
        return Ask(Command::Reset, ignored, 15);
    }
    void Quit()
    {
        const Command command = Command::Quit;
        WriteAll(commands_, &command, sizeof command);
    }

private:
    bool Ask(Command command, ClientReport& report, double seconds)
    {
        return WriteAll(commands_, &command, sizeof command) && ReadAll(reports_, &report, sizeof report, seconds);
    }
    int commands_;
    int reports_;
};

// What one server did with the client's links.
struct PhaseFigures {
    ClientReport opened;
    ClientReport watched;
    bool clientDone = false;
    bool allAccepted = false;
    bool watchDone = false;
    bool resetDone = false;
    double openSeconds = 0;
    double closeSeconds = 0;
    std::uint64_t accepted = 0;
    std::uint64_t closed = 0;
    long long residentBefore = 0;
    long long residentOpen = 0;
    long long residentClosed = 0;
};

// The floor the acceptor is measured against: one thread in a blocking accept loop that
// keeps every socket, and a close of them all, newest first, on one thread.
class RawAcceptServer {
public:
    explicit RawAcceptServer(SharedCounters& counters)
        : counters_(counters)
    { }
    ~RawAcceptServer() { CloseAll(); }

    unsigned short Start(unsigned int links)
    {
        listenFd_ = socket(AF_INET, SOCK_STREAM, 0);
        if (listenFd_ < 0)
            return 0;
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listenFd_, 4096) != 0
            || getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return 0;
        sockets_.reserve(links);
        thread_ = std::thread([this] { AcceptLoop(); });
        return ntohs(address.sin_port);
    }

    void CloseAll()
    {
        if (listenFd_ >= 0) {
            shutdown(listenFd_, SHUT_RDWR); // wakes the blocked accept
            thread_.join();
            close(listenFd_);
            listenFd_ = -1;
        }
        for (auto fd = sockets_.rbegin(); fd != sockets_.rend(); ++fd) {
            close(*fd);
            counters_.closed.fetch_add(1);
        }
        sockets_.clear();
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
            sockets_.push_back(fd);
            counters_.accepted.fetch_add(1);
        }
    }

    SharedCounters& counters_;
    int listenFd_ = -1;
    std::thread thread_;
    std::vector<int> sockets_;
};

// Opens the links to `port`, reads the figures, closes them through `closeAll` and has
// the client check and drop its sockets.
template <class CloseAll>
PhaseFigures RunPhase(ClientChannel& client, SharedCounters& counters, BenchSupport::Watchdog& watchdog,
    unsigned short port, unsigned int links, CloseAll closeAll)
{
    PhaseFigures figures;
    counters.accepted.store(0);
    counters.closed.store(0);
    watchdog.Arm("opening the links", 130);
    figures.residentBefore = ResidentBytes();
    const auto openStart = Clock::now();
    figures.clientDone = client.Open(port, links, figures.opened);
    figures.allAccepted = figures.clientDone && WaitFor(counters.accepted, figures.opened.connected, 20);
    figures.openSeconds = SecondsSince(openStart);
    figures.accepted = counters.accepted.load();
    // Let the pool finish what the last OnAccepted set going before the resident set is read.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    figures.residentOpen = ResidentBytes();

    watchdog.Arm("closing the links", 60);
    const auto closeStart = Clock::now();
    closeAll();
    figures.closeSeconds = SecondsSince(closeStart);
    figures.closed = counters.closed.load();
    figures.residentClosed = ResidentBytes();

    watchdog.Arm("client watching the close", 45);
    figures.watchDone = client.WatchClose(figures.watched);
    figures.resetDone = client.Reset();
    return figures;
}

// Prints what went wrong in a phase; true when nothing did.
bool Check(const char* server, const PhaseFigures& figures, unsigned int links)
{
    bool clean = true;
    auto problem = [&](bool failed, const char* text) {
        if (failed) {
            std::printf("FAILED (%s): %s\n", server, text);
            clean = false;
        }
    };
    problem(!figures.clientDone, "the client did not finish opening its links in time");
    problem(figures.opened.connected != links, "not every link could be connected");
    problem(!figures.allAccepted, "not every connected link was accepted in time");
    problem(figures.closed != figures.accepted, "the close did not end every accepted link exactly once");
    problem(!figures.watchDone || figures.watched.endsSeen != figures.opened.connected,
        "not every client socket saw its link closed");
    problem(!figures.resetDone, "the client did not drop its sockets");
    return clean;
}

double PerSecond(std::uint64_t count, double seconds)
{
    return seconds > 0 ? static_cast<double>(count) / seconds : 0;
}

int RunServer(const Options& options, unsigned int links, SharedCounters& counters, int commands, int reports)
{
    BenchSupport::Watchdog watchdog("scale_bench");
    ClientChannel client(commands, reports);

    // The floor first, with the same client.
    watchdog.Arm("raw server start", 10);
    PhaseFigures raw;
    {
        RawAcceptServer server(counters);
        const unsigned short port = server.Start(links);
        if (port == 0) {
            std::fprintf(stderr, "the raw accept loop does not start\n");
            return 1;
        }
        raw = RunPhase(client, counters, watchdog, port, links, [&server] { server.CloseAll(); });
    }

    watchdog.Arm("library server start", 10);
    ServerContext context { &counters, options.recvSize };
    Pool::_Handle* pool = Pool::CreateHandle(options.threads);
    Net::Acceptor::_Handle* acceptor = pool != nullptr ? Net::Acceptor::CreateHandle(pool, nullptr) : nullptr;
    if (acceptor == nullptr) {
        std::fprintf(stderr, "cannot create the pool or the acceptor\n");
        return 1;
    }
    Net::Acceptor::SetOnAccepted(acceptor, &OnAccepted, &context);
    Net::Acceptor::SetOnReceived(acceptor, &OnReceived, &context);
    Net::Acceptor::SetOnClosed(acceptor, &OnClosed, &context);
    // The acceptor is told a port: one that was free a moment ago, another one should a
    // different program take it meanwhile.
    const unsigned short port
        = BenchSockets::StartOnFreePort(Loopback, BenchSockets::PortUse::Tcp, [acceptor](unsigned short candidate) {
              if (!Net::Acceptor::AddBinding(acceptor, Loopback, candidate, false))
                  return false;
              if (Net::Acceptor::Start(acceptor))
                  return true;
              Net::Acceptor::RemoveBinding(acceptor, Loopback, candidate);
              return false;
          });
    if (port == 0) {
        std::fprintf(stderr, "the acceptor does not start\n");
        Net::Acceptor::DestroyHandle(acceptor);
        Pool::DestroyHandle(pool);
        return 1;
    }
    const PhaseFigures library = RunPhase(client, counters, watchdog, port, links, [&acceptor] {
        Net::Acceptor::DestroyHandle(acceptor);
        acceptor = nullptr;
    });
    client.Quit();
    watchdog.Arm("pool destruction", 15);
    Pool::DestroyHandle(pool);

    std::printf("\n%-34s %14s %16s %8s\n", "", "library", "raw accept loop", "ratio");
    std::printf("%-34s %14u %16u\n", "links connected by the client", library.opened.connected, raw.opened.connected);
    std::printf("%-34s %14.3f %16.3f %8.2f\n", "time to open, s", library.openSeconds, raw.openSeconds,
        raw.openSeconds > 0 ? library.openSeconds / raw.openSeconds : 0.0);
    std::printf("%-34s %14.0f %16.0f\n", "  links accepted per second",
        PerSecond(library.accepted, library.openSeconds), PerSecond(raw.accepted, raw.openSeconds));
    std::printf("%-34s %14.3f %16.3f %8.2f\n", "time to close, s", library.closeSeconds, raw.closeSeconds,
        raw.closeSeconds > 0 ? library.closeSeconds / raw.closeSeconds : 0.0);
    std::printf("%-34s %14.0f %16.0f\n", "  links closed per second", PerSecond(library.closed, library.closeSeconds),
        PerSecond(raw.closed, raw.closeSeconds));
    std::printf(
        "%-34s %14u %16u\n", "client sockets that saw the close", library.watched.endsSeen, raw.watched.endsSeen);
    const double perLink = library.accepted > 0
        ? static_cast<double>(library.residentOpen - library.residentBefore) / static_cast<double>(library.accepted)
        : 0;
    std::printf("\nlibrary memory per idle link: %.0f bytes of resident set (%.1f MB before the links, %.1f MB with "
                "them open, %.1f MB after the close); %s\n",
        perLink, static_cast<double>(library.residentBefore) / 1e6, static_cast<double>(library.residentOpen) / 1e6,
        static_cast<double>(library.residentClosed) / 1e6,
        options.recvSize > 0 ? ("one " + std::to_string(options.recvSize) + "-byte receive posted per link").c_str()
                             : "no receive posted");
    std::printf("library time to open: until OnAccepted had run for each link; time to close: "
                "Acceptor::DestroyHandle, until OnClosed had run for each (OnClosed ran %llu times)\n",
        static_cast<unsigned long long>(library.closed));
    // The three figures of an idle server: what a link costs while it waits, how long
    // closing them all takes against a plain close loop, and how much of the memory
    // comes back once they are gone (read as soon as DestroyHandle has returned).
    const double memoryBack = library.residentBefore > 0
        ? static_cast<double>(library.residentClosed) / static_cast<double>(library.residentBefore)
        : 0.0;
    std::printf("idle links: %.0f bytes of resident set per link; closing them %.2fx the plain close loop; "
                "resident set after the close %.2fx the one before the links\n",
        perLink, raw.closeSeconds > 0 ? library.closeSeconds / raw.closeSeconds : 0.0, memoryBack);
    const std::pair<const char*, const PhaseFigures*> servers[] = { { "library", &library }, { "raw", &raw } };
    for (const auto& [name, figures] : servers)
        std::printf("FIGURE scale server=%s links=%u connected=%u recv_size=%u open_s=%.4f close_s=%.4f "
                    "accepted=%llu closed=%llu ends_seen=%u rss_before=%lld rss_open=%lld rss_closed=%lld\n",
            name, links, figures->opened.connected, options.recvSize, figures->openSeconds, figures->closeSeconds,
            static_cast<unsigned long long>(figures->accepted), static_cast<unsigned long long>(figures->closed),
            figures->watched.endsSeen, figures->residentBefore, figures->residentOpen, figures->residentClosed);
    if (counters.recvFailures.load() != 0)
        std::printf("FAILED (library): %llu receives refused on accepted links\n",
            static_cast<unsigned long long>(counters.recvFailures.load()));
    if (links < options.links)
        std::printf("note: the hard descriptor limit allows only %u links in the server process, not %u\n", links,
            options.links);
    const bool clean
        = Check("raw accept loop", raw, links) && Check("library", library, links) && counters.recvFailures.load() == 0;
    return clean ? 0 : 1;
}

} // namespace

int main(int argc, char** argv)
{
    const std::optional<Options> parsed = ParseOptions(argc, argv);
    if (!parsed)
        return 2;
    const Options options = *parsed;
    const unsigned int links = std::min(options.links, RaiseDescriptorLimit(options.links));
    if (links == 0) {
        std::fprintf(stderr, "no descriptors left for links\n");
        return 1;
    }
    std::printf("%u links to one acceptor on loopback; pool of %u threads; client in a child process, batches of "
                "%u connects, at most %u connected but not yet accepted\n",
        links, options.threads, options.batch, options.window);
    std::fflush(stdout);

    void* shared = mmap(nullptr, sizeof(SharedCounters), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED)
        return 1;
    auto* counters = new (shared) SharedCounters;
    int commandPipe[2];
    int reportPipe[2];
    if (pipe(commandPipe) != 0 || pipe(reportPipe) != 0)
        return 1;

    // The child is made before any thread exists, so it inherits no pool and no lock.
    const pid_t child = fork();
    if (child < 0)
        return 1;
    if (child == 0) {
        close(commandPipe[1]);
        close(reportPipe[0]);
        _exit(RunClient(options, *counters, commandPipe[0], reportPipe[1]));
    }
    close(commandPipe[0]);
    close(reportPipe[1]);
    const int result = RunServer(options, links, *counters, commandPipe[1], reportPipe[0]);
    close(commandPipe[1]);
    close(reportPipe[0]);

    int status = 0;
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (waitpid(child, &status, WNOHANG) == 0) {
        if (Clock::now() > deadline) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            std::printf("FAILED: the client did not end\n");
            return 1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const bool childClean = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (!childClean)
        std::printf("FAILED: the client ended with status %d\n", status);
    return result == 0 && childClean ? 0 : 1;
}
