/*
 * Wraps one owned descriptor per object and gives sends, receives and accepts a time limit.
 * Sending and receiving try the call first without blocking and poll only when it cannot proceed,
 * so they behave alike on a blocking socket and on one that StartConnect made non-blocking. A
 * limit becomes a steady-clock deadline once, and retries share what is left of it. A timed-out
 * wait leaves ETIMEDOUT in errno, which Receive hands on and WaitForEnd uses to tell a time-out
 * from a broken connection.
 */
#include "RawSocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace Halvrin::Testing {
namespace {

sockaddr_in Loopback(unsigned short port)
{
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// Never negative, because poll takes a negative time as no limit at all. Fractions are cut off:
// 1.9 ms left gives 1, and 0.5 ms gives 0, which makes poll look once and return.
int MillisecondsLeft(std::chrono::steady_clock::time_point deadline)
{
    const auto left
        = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Waits until `fd` shows one of `events`; false with errno ETIMEDOUT when the time
// ran out first.
bool WaitFor(int fd, short events, std::chrono::steady_clock::time_point deadline)
{
    for (;;) {
        pollfd entry { fd, events, 0 };
        const int ready = poll(&entry, 1, MillisecondsLeft(deadline));
        // Also true for an error or hang-up, which poll reports without being asked; the caller's
        // next call on the socket then meets the condition itself.
        if (ready > 0)
            return true;
        if (ready == 0) {
            errno = ETIMEDOUT;
            return false;
        }
        // A signal only interrupts the wait: the next round polls again with the time still left.
        if (errno != EINTR)
            return false;
    }
}

} // namespace

RawSocket& RawSocket::operator=(RawSocket&& other) noexcept
{
    if (this != &other) {
        // The descriptor held so far is closed first, or it would leak; the source then gets -1 so
        // that its destructor does not close the one taken over.
        Close();
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

RawSocket RawSocket::Tcp()
{
    return RawSocket(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
}

bool RawSocket::Connect(unsigned short port)
{
    const sockaddr_in address = Loopback(port);
    return connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
}

bool RawSocket::StartConnect(unsigned short port)
{
    const int flags = fcntl(fd_, F_GETFL);
    if (flags < 0 || fcntl(fd_, F_SETFL, flags | O_NONBLOCK) != 0)
        return false;
    const sockaddr_in address = Loopback(port);
    // EINPROGRESS is the usual result of a non-blocking connect: the handshake goes on in the
    // background. A return of 0 means it finished at once.
    return connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0 || errno == EINPROGRESS;
}

bool RawSocket::SetReceiveBuffer(int bytes)
{
    return setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof(bytes)) == 0;
}

void RawSocket::Reset()
{
    if (fd_ < 0)
        return;
    const linger abort { 1, 0 };
    setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof(abort));
    Close();
}

void RawSocket::Close()
{
    if (fd_ >= 0)
        close(fd_);
    // With -1 stored, a further Close, or the destructor after Reset, does nothing and cannot hit
    // a descriptor that has since reused the number.
    fd_ = -1;
}

bool RawSocket::ShutdownSending()
{
    return shutdown(fd_, SHUT_WR) == 0;
}

bool RawSocket::SendAll(const void* data, std::size_t size, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    const char* next = static_cast<const char*>(data);
    while (size > 0) {
        // MSG_DONTWAIT keeps a blocking socket from waiting inside send, where the deadline would
        // not count.
        const ssize_t sent = send(fd_, next, size, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent > 0) {
            // send may take only part: of 100 bytes with 60 taken, the next round offers the
            // remaining 40.
            next += sent;
            size -= static_cast<std::size_t>(sent);
            continue;
        }
        if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            return false;
        if (!WaitFor(fd_, POLLOUT, deadline))
            return false;
    }
    return true;
}

long RawSocket::Receive(void* buffer, std::size_t size, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // Tried before any waiting, so data already there is returned even when the limit is 0.
        const ssize_t got = recv(fd_, buffer, size, MSG_DONTWAIT);
        if (got >= 0)
            return static_cast<long>(got);
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            return -1;
        if (!WaitFor(fd_, POLLIN, deadline))
            return -1;
    }
}

bool RawSocket::ReceiveExactly(void* buffer, std::size_t size, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    char* next = static_cast<char*>(buffer);
    while (size > 0) {
        // Each piece gets only the time left: with a limit of 1000 ms and 300 ms gone, the next
        // Receive may wait 700.
        const long got = Receive(next, size, std::chrono::milliseconds(MillisecondsLeft(deadline)));
        // An end of stream before the last byte counts as failure too; the bytes read until then
        // stay in the buffer.
        if (got <= 0)
            return false;
        next += got;
        size -= static_cast<std::size_t>(got);
    }
    return true;
}

std::size_t RawSocket::Pending() const
{
    int available = 0;
    return ioctl(fd_, FIONREAD, &available) == 0 && available > 0 ? static_cast<std::size_t>(available) : 0;
}

bool RawSocket::WaitForEnd(std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    char buffer[4096];
    for (;;) {
        const long got = Receive(buffer, sizeof(buffer), std::chrono::milliseconds(MillisecondsLeft(deadline)));
        if (got == 0)
            return true;
        if (got < 0)
            // A reset ends the stream too; a time-out does not.
            return errno != ETIMEDOUT;
    }
}

RawSocket ListenOnLoopback(int backlog)
{
    RawSocket listener = RawSocket::Tcp();
    // Port 0 lets the kernel choose a free port, which LocalPort can read back once bind has
    // succeeded.
    const sockaddr_in address = Loopback(0);
    // If no socket could be made, bind fails on -1, so every failure here ends in a listener that
    // is not open.
    if (bind(listener.Fd(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0
        || listen(listener.Fd(), backlog) != 0)
        listener.Close();
    return listener;
}

unsigned short LocalPort(const RawSocket& socket)
{
    sockaddr_in address {};
    socklen_t length = sizeof(address);
    if (getsockname(socket.Fd(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return 0;
    return ntohs(address.sin_port);
}

RawSocket Accept(const RawSocket& listener, std::chrono::milliseconds limit)
{
    if (!WaitFor(listener.Fd(), POLLIN, std::chrono::steady_clock::now() + limit))
        return RawSocket();
    // A failed accept4 gives -1, which makes a socket that is not open. Close-on-exec is asked for
    // again because an accepted socket does not inherit it from the listener.
    return RawSocket(accept4(listener.Fd(), nullptr, nullptr, SOCK_CLOEXEC));
}

} // namespace Halvrin::Testing
