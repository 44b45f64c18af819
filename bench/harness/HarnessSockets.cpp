/*
 * Opens non-blocking, close-on-exec IPv4 sockets bound to loopback and hands them out as raw
 * descriptors that the caller must close. TCP and UDP set-up share one bind path, then add a
 * listen backlog or larger buffers. Passing port 0 lets the kernel choose, and reading the bound
 * address back gives the number for later sockets to share.
 */
#include "HarnessSockets.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace HarnessSockets {

namespace {

sockaddr_in LoopbackAddress(unsigned short port)
{
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

int OpenBound(int type, unsigned short port, bool reusePort)
{
    const int fd = socket(AF_INET, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    const int one = 1;
    const sockaddr_in address = LoopbackAddress(port);
    // SO_REUSEPORT has to be set before bind, because the kernel checks it when the port is
    // claimed.
    if ((reusePort && setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0)
        || bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

} // namespace

int OpenTcpListener(unsigned short port, bool reusePort)
{
    const int fd = OpenBound(SOCK_STREAM, port, reusePort);
    if (fd >= 0 && listen(fd, 4096) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int OpenUdpSocket(unsigned short port, bool reusePort)
{
    const int fd = OpenBound(SOCK_DGRAM, port, reusePort);
    if (fd >= 0) {
        // 4 << 20 is 4,194,304 bytes each way. The results are ignored, so a refused size still
        // yields a usable socket.
        const int buffer = 4 << 20;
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

unsigned short ProbeFreePort()
{
    for (int attempt = 0; attempt < 50; ++attempt) {
        const int tcp = OpenBound(SOCK_STREAM, 0, false);
        if (tcp < 0)
            return 0;
        const unsigned short port = LocalPort(tcp);
        // The TCP socket stays open here, so both protocols hold the number at once. If UDP is
        // taken, the next of 50 attempts draws another port.
        const int udp = OpenBound(SOCK_DGRAM, port, false);
        close(tcp);
        if (udp >= 0) {
            close(udp);
            return port;
        }
    }
    return 0;
}

void SetNoDelay(int fd)
{
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

} // namespace HarnessSockets
