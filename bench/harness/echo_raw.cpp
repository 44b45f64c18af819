// The floor: an echo server written straight on the kernel's sockets, with nothing
// between a readiness event and the system calls it calls for.
//
// --threads loops, each an edge-triggered epoll set run by one thread that owns
// everything registered in it. TCP: with --model reuseport (the default) every loop
// has a listener of its own on one shared port and accepts its own connections; with
// --model handoff loop 0 alone listens and deals the connections out in turn. UDP: one
// SO_REUSEPORT socket per loop, recvfrom and sendto until the socket is empty.
//
// A TCP connection is read into the loop's buffer and written straight back. When the
// socket will not take everything, the rest waits in the connection, the connection
// asks for EPOLLOUT and reads no more until that has flushed it, so a slow reader holds
// back its own sender only. EPOLLOUT is asked for only then: left on, every ACK that
// frees send space would wake the loop for nothing.
#include "BenchSockets.h"
#include "ServerProcess.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_set>
#include <vector>

#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr std::size_t BufferSize = 65536;

struct Connection {
    int fd;
    std::vector<std::uint8_t> pending; // bytes the socket would not take yet
    std::size_t pendingOffset = 0;
};

struct Loop {
    int epollFd = -1;
    int listenFd = -1; // -1 for a loop that only serves (handoff model, loops 1..)
    int udpFd = -1;
    std::mutex mutex; // connections: the handoff acceptor adds from loop 0
    std::unordered_set<Connection*> connections;
    std::thread thread;
};

// Tags told apart from connection pointers by address.
char listenTag;
char udpTag;
char stopTag;

constexpr std::uint32_t ReadEvents = EPOLLIN | EPOLLRDHUP | EPOLLET;

class RawEchoServer {
public:
    RawEchoServer(unsigned int threads, bool handoff)
        : loops_(threads)
        , handoff_(handoff)
    {
        for (auto& loop : loops_)
            loop = std::make_unique<Loop>();
    }

    bool Start()
    {
        stopFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (stopFd_ < 0)
            return false;
        for (std::size_t i = 0; i < loops_.size(); ++i) {
            Loop& loop = *loops_[i];
            loop.epollFd = epoll_create1(EPOLL_CLOEXEC);
            if (loop.epollFd < 0)
                return false;
            if (i == 0 || !handoff_) {
                loop.listenFd = BenchSockets::OpenTcpListener(tcpPort_, !handoff_);
                if (loop.listenFd < 0)
                    return false;
                tcpPort_ = BenchSockets::LocalPort(loop.listenFd);
                Register(loop, loop.listenFd, EPOLLIN | EPOLLET, &listenTag);
            }
            loop.udpFd = BenchSockets::OpenUdpSocket(udpPort_, true);
            if (loop.udpFd < 0)
                return false;
            udpPort_ = BenchSockets::LocalPort(loop.udpFd);
            Register(loop, loop.udpFd, EPOLLIN | EPOLLET, &udpTag);
            Register(loop, stopFd_, EPOLLIN, &stopTag);
        }
        for (auto& loop : loops_)
            loop->thread = std::thread([this, &loop = *loop] { Run(loop); });
        return true;
    }

    void Stop()
    {
        const std::uint64_t one = 1;
        if (stopFd_ >= 0 && write(stopFd_, &one, sizeof one) != sizeof one)
            std::fprintf(stderr, "raw echo: cannot signal the loops\n");
        for (auto& loop : loops_) {
            if (loop->thread.joinable())
                loop->thread.join();
            for (Connection* connection : loop->connections) {
                close(connection->fd);
                delete connection;
            }
            loop->connections.clear();
            for (const int fd : { loop->listenFd, loop->udpFd, loop->epollFd })
                if (fd >= 0)
                    close(fd);
        }
        if (stopFd_ >= 0)
            close(stopFd_);
    }

    unsigned short TcpPort() const { return tcpPort_; }
    unsigned short UdpPort() const { return udpPort_; }

private:
    static void Register(Loop& loop, int fd, std::uint32_t events, void* tag)
    {
        epoll_event event {};
        event.events = events;
        event.data.ptr = tag;
        epoll_ctl(loop.epollFd, EPOLL_CTL_ADD, fd, &event);
    }

    void Run(Loop& loop)
    {
        epoll_event events[256];
        std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[BufferSize]);
        for (;;) {
            const int count = epoll_wait(loop.epollFd, events, 256, -1);
            if (count < 0) {
                if (errno == EINTR)
                    continue;
                std::perror("raw echo: epoll_wait");
                return;
            }
            for (int i = 0; i < count; ++i) {
                void* const tag = events[i].data.ptr;
                if (tag == &stopTag)
                    return;
                if (tag == &listenTag)
                    AcceptAll(loop);
                else if (tag == &udpTag)
                    EchoDatagrams(loop.udpFd, buffer.get());
                else {
                    auto* connection = static_cast<Connection*>(tag);
                    if (!Serve(loop.epollFd, *connection, events[i].events, buffer.get()))
                        Drop(loop, connection);
                }
            }
        }
    }

    void AcceptAll(Loop& loop)
    {
        for (;;) {
            const int fd = accept4(loop.listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EINTR || errno == ECONNABORTED)
                    continue;
                if (errno != EAGAIN && errno != EWOULDBLOCK)
                    std::perror("raw echo: accept");
                return;
            }
            BenchSockets::SetNoDelay(fd);
            Loop& owner = handoff_ ? *loops_[nextLoop_++ % loops_.size()] : loop;
            auto* connection = new Connection { fd, {}, 0 };
            {
                std::lock_guard guard(owner.mutex);
                owner.connections.insert(connection);
            }
            Register(owner, fd, ReadEvents, connection);
        }
    }

    static void EchoDatagrams(int fd, std::uint8_t* buffer)
    {
        for (;;) {
            sockaddr_in from {};
            socklen_t length = sizeof from;
            const ssize_t got = recvfrom(fd, buffer, BufferSize, 0, reinterpret_cast<sockaddr*>(&from), &length);
            if (got < 0) {
                if (errno == EINTR)
                    continue;
                return;
            }
            sendto(fd, buffer, static_cast<std::size_t>(got), 0, reinterpret_cast<sockaddr*>(&from), length);
        }
    }

    // False when the connection has ended.
    static bool Serve(int epollFd, Connection& connection, std::uint32_t events, std::uint8_t* buffer)
    {
        if (events & EPOLLERR)
            return false;
        if (!connection.pending.empty()) {
            if (!Flush(connection))
                return false;
            if (!connection.pending.empty())
                return true; // still full: EPOLLOUT comes back
            Watch(epollFd, connection, ReadEvents);
        }
        for (;;) {
            const ssize_t got = read(connection.fd, buffer, BufferSize);
            if (got == 0)
                return false;
            if (got < 0) {
                if (errno == EINTR)
                    continue;
                return errno == EAGAIN || errno == EWOULDBLOCK;
            }
            std::size_t sent = 0;
            while (sent < static_cast<std::size_t>(got)) {
                const ssize_t n
                    = send(connection.fd, buffer + sent, static_cast<std::size_t>(got) - sent, MSG_NOSIGNAL);
                if (n < 0) {
                    if (errno == EINTR)
                        continue;
                    if (errno != EAGAIN && errno != EWOULDBLOCK)
                        return false;
                    connection.pending.assign(buffer + sent, buffer + got);
                    connection.pendingOffset = 0;
                    Watch(epollFd, connection, ReadEvents | EPOLLOUT);
                    return true; // reading waits for EPOLLOUT
                }
                sent += static_cast<std::size_t>(n);
            }
            // A short read emptied the socket; with edge triggering, bytes that come
            // after it raise a new event, so the read that would say EAGAIN is saved.
            if (static_cast<std::size_t>(got) < BufferSize)
                return true;
        }
    }

    static void Watch(int epollFd, Connection& connection, std::uint32_t events)
    {
        epoll_event event {};
        event.events = events;
        event.data.ptr = &connection;
        epoll_ctl(epollFd, EPOLL_CTL_MOD, connection.fd, &event);
    }

    static bool Flush(Connection& connection)
    {
        while (connection.pendingOffset < connection.pending.size()) {
            const ssize_t n = send(connection.fd, connection.pending.data() + connection.pendingOffset,
                connection.pending.size() - connection.pendingOffset, MSG_NOSIGNAL);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                return errno == EAGAIN || errno == EWOULDBLOCK;
            }
            connection.pendingOffset += static_cast<std::size_t>(n);
        }
        connection.pending.clear();
        connection.pendingOffset = 0;
        return true;
    }

    // Closing the descriptor takes it out of the loop's epoll set.
    static void Drop(Loop& loop, Connection* connection)
    {
        {
            std::lock_guard guard(loop.mutex);
            loop.connections.erase(connection);
        }
        close(connection->fd);
        delete connection;
    }

    std::vector<std::unique_ptr<Loop>> loops_;
    bool handoff_;
    int stopFd_ = -1;
    unsigned short tcpPort_ = 0;
    unsigned short udpPort_ = 0;
    std::atomic<unsigned int> nextLoop_ { 0 };
};

} // namespace

int main(int argc, char** argv)
{
    HarnessServer::PrepareProcess();
    const HarnessServer::Options options = HarnessServer::ParseOptions(argc, argv, "reuseport|handoff");
    if (!options.model.empty() && options.model != "reuseport" && options.model != "handoff") {
        std::fprintf(stderr, "raw echo: unknown model %s\n", options.model.c_str());
        return 2;
    }
    RawEchoServer server(options.threads, options.model == "handoff");
    if (!server.Start()) {
        std::perror("raw echo: start");
        server.Stop();
        return 1;
    }
    HarnessServer::AnnounceReady(server.TcpPort(), server.UdpPort());
    HarnessServer::WaitForStop(options);
    server.Stop();
    return 0;
}
