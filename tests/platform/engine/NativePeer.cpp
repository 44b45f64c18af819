/*
 * Drives stream sockets directly through the kernel's calls, on bare descriptors that the caller
 * owns and must close. They stay in blocking mode, so a send waits for room. The receiving
 * functions instead wait in poll up to a limit and then take what is there without blocking. No
 * state is kept between calls.
 */
#include "engine/NativePeer.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace Halvrin::Testing {

int ConnectNative(unsigned short port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<::sockaddr*>(&address), sizeof(address)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool SendNative(int fd, const char* data, std::size_t size)
{
    while (size > 0) {
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        // An interrupted send took nothing, so the same bytes are tried again; a partial one moves
        // the range on.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool PeerSeesTheEnd(int fd, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    char buffer[4096];
    for (;;) {
        const auto left
            = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        ::pollfd entry { fd, POLLIN, 0 };
        // Timeouts and interruptions return to the deadline check, which alone ends the wait.
        if (::poll(&entry, 1, static_cast<int>(left.count())) <= 0)
            continue;
        const ssize_t n = ::recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno == ECONNRESET))
            return true;
    }
}

void CloseNative(int fd)
{
    ::close(fd);
}

bool NativePair(int (&fds)[2])
{
    return ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0;
}

long ReadNative(int fd, char* buffer, std::size_t capacity, std::chrono::milliseconds limit)
{
    ::pollfd readable { fd, POLLIN, 0 };
    if (::poll(&readable, 1, static_cast<int>(limit.count())) != 1)
        return -1;
    // Returns 0 when the peer has ended the stream, unlike the -1 of a timeout.
    return static_cast<long>(::recv(fd, buffer, capacity, MSG_DONTWAIT));
}

} // namespace Halvrin::Testing
