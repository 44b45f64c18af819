/*
 * Opens the IPv4 sockets of the benchmarks and finds ports for servers that must be told one. The
 * listener, the UDP socket and the port probes all go through OpenBound, which returns a bound
 * descriptor the caller must close, or -1 with nothing left open. StartOnFreePort repeats
 * FindFreePort's probe, since a port can be taken between the probe's close and the server's own
 * bind.
 */
#include "BenchSockets.h"

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace BenchSockets {

namespace {

sockaddr_in LoopbackAddress(unsigned short port)
{
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

int OpenBound(int type, const sockaddr_in& address, bool reusePort)
{
    const int fd = socket(AF_INET, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    const int one = 1;
    // SO_REUSEPORT has to be set before bind, which the left-to-right || ensures; a failed option
    // skips the bind.
    if ((reusePort && setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0)
        || bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

} // namespace

bool MakeAddress(const std::string& address, unsigned short port, sockaddr_in& out)
{
    // `out` is overwritten even when the text turns out to be invalid.
    out = {};
    out.sin_family = AF_INET;
    out.sin_port = htons(port);
    return inet_pton(AF_INET, address.c_str(), &out.sin_addr) == 1;
}

int OpenTcpListener(unsigned short port, bool reusePort)
{
    const int fd = OpenBound(SOCK_STREAM, LoopbackAddress(port), reusePort);
    if (fd >= 0 && listen(fd, 4096) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int OpenUdpSocket(unsigned short port, bool reusePort)
{
    const int fd = OpenBound(SOCK_DGRAM, LoopbackAddress(port), reusePort);
    if (fd >= 0) {
        const int buffer = 4 << 20;
        // 4 << 20 is 4194304 bytes. The results are ignored, so a refused size still leaves a
        // usable socket.
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    }
    return fd;
}

unsigned short LocalPort(int fd)
{
    sockaddr_in address {};
    socklen_t length = sizeof address;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return 0;
    return ntohs(address.sin_port);
}

void SetNoDelay(int fd)
{
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

unsigned short FindFreePort(const std::string& address, PortUse use)
{
    sockaddr_in local {};
    if (!MakeAddress(address, 0, local))
        return 0;
    for (int attempt = 0; attempt < 50; ++attempt) {
        const int first = OpenBound(use == PortUse::Udp ? SOCK_DGRAM : SOCK_STREAM, local, false);
        if (first < 0)
            return 0;
        const unsigned short port = LocalPort(first);
        if (use != PortUse::Both) {
            close(first);
            return port;
        }
        // The TCP port must be free for UDP too: try it, and another one if not.
        sockaddr_in same = local;
        same.sin_port = htons(port);
        const int second = OpenBound(SOCK_DGRAM, same, false);
        // TCP and UDP ports are separate, so `first` can hold the TCP port while UDP is tried.
        // Closing it here covers both outcomes before the next attempt.
        close(first);
        if (second >= 0) {
            close(second);
            return port;
        }
    }
    return 0;
}

unsigned short StartOnFreePort(
    const std::string& address, PortUse use, const std::function<bool(unsigned short port)>& start, int attempts)
{
    // A failed probe uses up an attempt just as a refused start does; with `attempts` at 0 or
    // less, `start` is never called.
    for (int attempt = 0; attempt < attempts; ++attempt) {
        const unsigned short port = FindFreePort(address, use);
        if (port != 0 && start(port))
            return port;
    }
    return 0;
}

} // namespace BenchSockets
