// Datagrams per second echoed by a DatagramLink, side by side with a raw epoll UDP
// echo server on the same machine, under one load generator.
//
// The load generator runs several client sockets, each keeping several datagrams in
// flight. Every echo is checked byte for byte before the next datagram goes out on
// that socket. A datagram lost on the way (loopback drops when a socket buffer
// overflows) is replaced after a quiet spell, so the window never shrinks for good.
//
//   datagram_bench [--seconds N] [--clients N] [--inflight N] [--size BYTES] [--threads N]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "Network/DatagramLink.h"
#include "Network/Endpoint.h"
#include "System/SmartHeap.h"
#include "System/ThreadPool.h"

namespace {

namespace DL = Halvrin::Network::DatagramLink;
namespace EP = Halvrin::Network::Endpoint;
namespace SmartHeap = Halvrin::System::SmartHeap;
namespace ThreadPool = Halvrin::System::Threading::ThreadPool;
using Clock = std::chrono::steady_clock;

struct Options {
    double seconds = 5.0;
    int clients = 8;
    int inFlight = 8;
    unsigned int size = 512;
    unsigned int threads = 4;
};

// Address and port go in network byte order, hence htonl and htons. Port 0 leaves the choice of a
// free port to the kernel at bind.
sockaddr_in Loopback(unsigned short port)
{
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// Asks the kernel for the port a socket really got, which is how a socket bound on port 0 learns
// its number.
unsigned short PortOf(int fd)
{
    sockaddr_in address {};
    socklen_t length = sizeof(address);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

int BoundUdpSocket(bool nonBlocking)
{
    const int fd = socket(AF_INET, SOCK_DGRAM | (nonBlocking ? SOCK_NONBLOCK : 0), 0);
    // Asks for 4 MiB each way (4 << 20 = 4194304) so that bursts overflow less often. The results
    // go unchecked because the kernel may cap the size and the socket still works.
    const int buffer = 4 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof(buffer));
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof(buffer));
    const sockaddr_in any = Loopback(0);
    if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof(any)) != 0) {
        std::perror("udp socket");
        std::exit(1);
    }
    return fd;
}

// The payload of datagram `sequence` of client `client`: both numbers, then a pattern
// that depends on them, so that a misplaced or damaged echo shows.
void FillPayload(std::vector<unsigned char>& payload, std::uint32_t client, std::uint32_t sequence)
{
    // The two numbers take the first 8 bytes, so the payload must hold at least 8; Parse refuses
    // smaller sizes.
    std::memcpy(payload.data(), &client, 4);
    std::memcpy(payload.data() + 4, &sequence, 4);
    // Only the low byte is kept: client 9, sequence 250, k = 8 gives 279 + 250 + 8 = 537, stored
    // as 25.
    for (std::size_t k = 8; k < payload.size(); ++k)
        payload[k] = static_cast<unsigned char>((client * 31 + sequence + k) & 0xFF);
}

struct LoadResult {
    std::uint64_t echoes = 0;
    std::uint64_t corrupt = 0;
    std::uint64_t resent = 0;
    double seconds = 0;
};

// Drives `options.clients` sockets against the echo server on `port` for the given time.
LoadResult RunLoad(unsigned short port, const Options& options)
{
    struct Client {
        int fd;
        std::uint32_t nextSequence = 0;
        int outstanding = 0;
        Clock::time_point lastEcho;
    };
    const int epollFd = epoll_create1(0);
    std::vector<Client> clients(static_cast<std::size_t>(options.clients));
    const sockaddr_in server = Loopback(port);
    std::vector<unsigned char> payload(options.size);
    std::vector<unsigned char> expected(options.size);
    // recv cuts a datagram to the buffer it is given. The 64 spare bytes let an overlong echo
    // show: with size 512, a 600-byte datagram returns 576, not 512, and counts as corrupt.
    std::vector<unsigned char> echo(options.size + 64);
    LoadResult result;

    // Sends the next datagram of one client. The sequence number advances even when sendto fails,
    // so no number is used twice until the 32-bit counter wraps.
    auto sendOne = [&](std::uint32_t index) {
        Client& client = clients[index];
        FillPayload(payload, index, client.nextSequence++);
        if (sendto(client.fd, payload.data(), payload.size(), 0, reinterpret_cast<const sockaddr*>(&server),
                sizeof(server))
            == static_cast<ssize_t>(payload.size()))
            ++client.outstanding;
    };

    const Clock::time_point start = Clock::now();
    for (std::uint32_t i = 0; i < clients.size(); ++i) {
        clients[i].fd = BoundUdpSocket(true);
        clients[i].lastEcho = start;
        epoll_event event {};
        event.events = EPOLLIN;
        // The event carries the index into clients, not the descriptor, so the loop below finds
        // the client's state directly.
        event.data.u32 = i;
        epoll_ctl(epollFd, EPOLL_CTL_ADD, clients[i].fd, &event);
        for (int k = 0; k < options.inFlight; ++k)
            sendOne(i);
    }

    const Clock::time_point end
        = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options.seconds));
    epoll_event events[64];
    while (Clock::now() < end) {
        // The 20 ms limit keeps the deadline and the quiet-socket check running when nothing
        // arrives. Readiness is level-triggered here, so sockets beyond the 64 events are reported
        // by a later call.
        const int ready = epoll_wait(epollFd, events, 64, 20);
        const Clock::time_point now = Clock::now();
        for (int e = 0; e < ready; ++e) {
            const std::uint32_t index = events[e].data.u32;
            Client& client = clients[index];
            for (;;) {
                const ssize_t n = recv(client.fd, echo.data(), echo.size(), 0);
                if (n < 0)
                    break;
                std::uint32_t owner = 0;
                std::uint32_t sequence = 0;
                std::memcpy(&owner, echo.data(), 4);
                std::memcpy(&sequence, echo.data() + 4, 4);
                // The expected bytes are rebuilt from this socket's index and the sequence found
                // in the echo, so echoes may arrive in any order. They need their own buffer
                // because sendOne overwrites payload.
                FillPayload(expected, index, sequence);
                if (n != static_cast<ssize_t>(options.size) || owner != index
                    || std::memcmp(echo.data(), expected.data(), options.size) != 0)
                    ++result.corrupt;
                else
                    ++result.echoes;
                if (client.outstanding > 0)
                    --client.outstanding;
                client.lastEcho = now;
                // A corrupt echo is replaced too: each datagram received puts one new one out,
                // which keeps the load steady.
                sendOne(index);
            }
        }
        // A socket that heard nothing for a while lost its window: send a new one. Echoes
        // of the old window that still come are checked and counted as usual.
        for (std::uint32_t i = 0; i < clients.size(); ++i) {
            Client& client = clients[i];
            if (now - client.lastEcho > std::chrono::milliseconds(100)) {
                client.outstanding = 0;
                // Restarting the quiet period here spaces refills more than 100 ms apart; without
                // it a silent socket would get a new window on every pass.
                client.lastEcho = now;
                for (int k = 0; k < options.inFlight; ++k) {
                    sendOne(i);
                    ++result.resent;
                }
            }
        }
    }
    // The time really spent, opening the sockets and the last pass included, is what the rate is
    // divided by, not the requested seconds.
    result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    for (Client& client : clients)
        close(client.fd);
    close(epollFd);
    return result;
}

// The floor: one thread, one socket, epoll, recvfrom and sendto until EAGAIN.
class RawEpollEcho {
public:
    RawEpollEcho()
        : fd_(BoundUdpSocket(true))
        , epollFd_(epoll_create1(0))
    {
        epoll_event event {};
        // Edge-triggered: epoll reports new arrivals, not data left unread. Run must therefore
        // read until recvfrom fails, or leftover datagrams would wait for the next arrival.
        event.events = EPOLLIN | EPOLLET;
        epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd_, &event);
        // The thread starts last, once the socket is registered and the members Run uses are
        // initialised.
        thread_ = std::thread([this] { Run(); });
    }
    ~RawEpollEcho()
    {
        stop_ = true;
        // Run notices stop_ after at most one 20 ms wait once its reads run dry. Joining before
        // the closes keeps it from using a closed descriptor.
        thread_.join();
        close(epollFd_);
        close(fd_);
    }
    unsigned short Port() const { return PortOf(fd_); }

private:
    void Run()
    {
        // Larger than the biggest UDP payload over IPv4 (65507 bytes), so no datagram is cut
        // short.
        unsigned char buffer[65536];
        epoll_event events[8];
        while (!stop_) {
            if (epoll_wait(epollFd_, events, 8, 20) <= 0)
                continue;
            for (;;) {
                sockaddr_in from {};
                socklen_t length = sizeof(from);
                const ssize_t n = recvfrom(fd_, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&from), &length);
                // Only a negative result ends the drain; 0 is a valid empty datagram and is echoed
                // like the others.
                if (n < 0)
                    break;
                sendto(fd_, buffer, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), length);
            }
        }
    }

    const int fd_;
    const int epollFd_;
    std::atomic<bool> stop_ { false };
    std::thread thread_;
};

// The library as the echo server: every receive sends its block straight back to the
// sender (the link takes its own reference, no copy) and posts the next receive.
class LinkEcho {
public:
    explicit LinkEcho(const Options& options)
        : pool_(ThreadPool::CreateHandle(options.threads))
        , link_(DL::CreateHandle(pool_))
    {
        // A free port: bound on 0, read back, released for the link to bind.
        const int probe = BoundUdpSocket(false);
        port_ = PortOf(probe);
        close(probe);
        DL::ReceivedCallback callback = &LinkEcho::OnReceived;
        // The callback is set before any receive is posted, so each completion finds it. The this
        // pointer comes back as data in OnReceived.
        DL::SetOnReceived(link_, callback, this);
        if (!DL::Start(link_, port_)) {
            std::fprintf(stderr, "DatagramLink::Start failed\n");
            std::exit(1);
        }
        // Twice the full load of all clients: 8 clients x 8 in flight x 2 = 128 receives by
        // default. The spare half leaves room for a refilled window arriving while old datagrams
        // are still about.
        const int receives = options.clients * options.inFlight * 2;
        for (int i = 0; i < receives; ++i)
            DL::Recv(link_, 2048);
    }
    ~LinkEcho()
    {
        // The link was created on the pool, so it goes first, while the pool still exists.
        DL::DestroyHandle(link_);
        ThreadPool::DestroyHandle(pool_);
    }
    unsigned short Port() const { return port_; }
    std::uint64_t Failures() const { return failures_.load(); }

private:
    static void OnReceived(
        DL::_Handle* link, EP::_Handle* const sender, SmartHeap::_Block* block, unsigned int size, void* data)
    {
        auto* self = static_cast<LinkEcho*>(data);
        if (!DL::Send(link, sender, block, size))
            self->failures_.fetch_add(1, std::memory_order_relaxed);
        // The next receive is posted even after a failed Send; otherwise each failure would leave
        // one receive fewer for the rest of the run. The 2048 bytes exceed the 1400 that Parse
        // allows.
        if (!DL::Recv(link, 2048))
            self->failures_.fetch_add(1, std::memory_order_relaxed);
    }

    ThreadPool::_Handle* pool_;
    DL::_Handle* link_;
    unsigned short port_ = 0;
    std::atomic<std::uint64_t> failures_ { 0 };
};

// The rate counts intact echoes only: 1,000,000 echoes in 5 s print as 200000, whatever the
// corrupt count.
void Report(const char* name, const LoadResult& result)
{
    std::printf("%-26s %12.0f datagrams/s  (%llu echoes, %llu corrupt, %llu resent, %.2f s)\n", name,
        static_cast<double>(result.echoes) / result.seconds, static_cast<unsigned long long>(result.echoes),
        static_cast<unsigned long long>(result.corrupt), static_cast<unsigned long long>(result.resent),
        result.seconds);
}

Options Parse(int argc, char** argv)
{
    Options options;
    // Options are read as name and value pairs; the bound keeps argv[i + 1] inside the arguments.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        const char* value = argv[i + 1];
        if (name == "--seconds")
            options.seconds = std::atof(value);
        else if (name == "--clients")
            options.clients = std::atoi(value);
        else if (name == "--inflight")
            options.inFlight = std::atoi(value);
        else if (name == "--size")
            options.size = static_cast<unsigned int>(std::atoi(value));
        else if (name == "--threads")
            options.threads = static_cast<unsigned int>(std::atoi(value));
        else {
            std::fprintf(
                stderr, "usage: %s [--seconds N] [--clients N] [--inflight N] [--size BYTES] [--threads N]\n", argv[0]);
            std::exit(2);
        }
    }
    // Text that is no number becomes 0 through atoi or atof and is refused here. A size of -1
    // turns into 4294967295 as unsigned and fails the upper limit.
    if (options.seconds <= 0 || options.clients <= 0 || options.inFlight <= 0 || options.size < 8
        || options.size > 1400) {
        std::fprintf(stderr, "bad options (size must be 8..1400)\n");
        std::exit(2);
    }
    return options;
}

} // namespace

int main(int argc, char** argv)
{
    const Options options = Parse(argc, argv);
    std::printf("UDP echo: %d client sockets x %d in flight, %u-byte payloads, %.1f s per server; "
                "DatagramLink pool of %u threads, raw epoll server on 1 thread\n",
        options.clients, options.inFlight, options.size, options.seconds, options.threads);

    LoadResult raw;
    {
        // The scope ends the raw server, thread and sockets included, before the library's server
        // starts, so the two never compete for the processor.
        RawEpollEcho server;
        raw = RunLoad(server.Port(), options);
    }
    Report("raw epoll echo", raw);

    LoadResult library;
    std::uint64_t failures = 0;
    {
        LinkEcho server(options);
        library = RunLoad(server.Port(), options);
        // Read while the server still exists and before its link is destroyed, so calls refused
        // during shutdown are not counted.
        failures = server.Failures();
    }
    Report("DatagramLink echo", library);
    if (failures != 0)
        std::printf("DatagramLink echo: %llu failed Send or Recv calls\n", static_cast<unsigned long long>(failures));

    const double rawRate = static_cast<double>(raw.echoes) / raw.seconds;
    const double libraryRate = static_cast<double>(library.echoes) / library.seconds;
    std::printf("ratio DatagramLink / raw epoll: %.2f\n", rawRate > 0 ? libraryRate / rawRate : 0.0);
    // Only corrupt echoes fail the run; lost datagrams and refused calls are merely reported.
    return raw.corrupt + library.corrupt == 0 ? 0 : 1;
}
