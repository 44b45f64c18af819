// The socket calls of the benchmarks and the load generator on Linux: descriptors,
// errno and the BSD calls. Inline, so that a turn of the load generator's loop costs
// what its system calls cost and nothing more.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

namespace BenchSockets {

using Socket = int;
constexpr Socket NoSocket = -1;

enum class SocketKind { Stream, Datagram };

// An IPv4 socket, closed on exec; NoSocket on failure.
inline Socket OpenSocket(SocketKind kind, bool nonBlocking)
{
    const int type = kind == SocketKind::Stream ? SOCK_STREAM : SOCK_DGRAM;
    return socket(AF_INET, type | (nonBlocking ? SOCK_NONBLOCK : 0) | SOCK_CLOEXEC, 0);
}

inline void CloseSocket(Socket socket)
{
    close(socket);
}

inline bool BindSocket(Socket socket, const sockaddr_in& address)
{
    return bind(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

inline bool ListenOn(Socket socket, int backlog)
{
    return listen(socket, backlog) == 0;
}

// True once connected; false with the error to be read, which for a non-blocking
// socket may say that the connect is under way (ConnectPending).
inline bool ConnectSocket(Socket socket, const sockaddr_in& address)
{
    return connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

inline bool LocalAddress(Socket socket, sockaddr_in& address)
{
    address = {};
    socklen_t length = sizeof address;
    return getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) == 0;
}

inline bool SetIntegerOption(Socket socket, int level, int name, int value)
{
    return setsockopt(socket, level, name, &value, sizeof value) == 0;
}

// Several sockets of this process share the port, the kernel spreading connections
// (or datagrams) over them.
inline bool SetReusePort(Socket socket)
{
    return SetIntegerOption(socket, SOL_SOCKET, SO_REUSEPORT, 1);
}

inline bool SetNoDelayOption(Socket socket)
{
    return SetIntegerOption(socket, IPPROTO_TCP, TCP_NODELAY, 1);
}

inline bool SetReceiveBuffer(Socket socket, int bytes)
{
    return SetIntegerOption(socket, SOL_SOCKET, SO_RCVBUF, bytes);
}

inline bool SetSendBuffer(Socket socket, int bytes)
{
    return SetIntegerOption(socket, SOL_SOCKET, SO_SNDBUF, bytes);
}

// Closing sends a reset instead of a FIN (SO_LINGER of 0): no TIME_WAIT is left.
inline bool SetResetOnClose(Socket socket)
{
    const linger reset { 1, 0 };
    return setsockopt(socket, SOL_SOCKET, SO_LINGER, &reset, sizeof reset) == 0;
}

// Blocking sends, receives and connects give up after `seconds`.
inline bool SetBlockingTimeouts(Socket socket, int seconds)
{
    const timeval limit { seconds, 0 };
    return setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) == 0
        && setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) == 0;
}

inline bool SetNonBlocking(Socket socket)
{
    const int flags = fcntl(socket, F_GETFL, 0);
    return flags >= 0 && fcntl(socket, F_SETFL, flags | O_NONBLOCK) == 0;
}

// The error a non-blocking connect ended with (0: connected).
inline int PendingError(Socket socket)
{
    int error = 0;
    socklen_t length = sizeof error;
    if (getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
        return errno;
    return error;
}

// The error of the last socket call that failed on this thread, and what it means.
inline int LastSocketError()
{
    return errno;
}

inline void SetSocketError(int error)
{
    errno = error;
}

inline bool WouldBlock(int error)
{
    return error == EAGAIN || error == EWOULDBLOCK;
}

inline bool Interrupted(int error)
{
    return error == EINTR;
}

inline bool ConnectPending(int error)
{
    return error == EINPROGRESS;
}

// What the load generator reports for a TLS session that failed.
constexpr int ProtocolFailure = EPROTO;

// The system's text for the error; out of line, so that the loops it is reported from
// are not crowded with it (an error is rare).
[[gnu::cold, gnu::noinline]] inline std::string SocketErrorText(int error)
{
    return std::strerror(error);
}

// Reads what a stream socket holds, up to `size` bytes: the count, 0 at its end, -1 on
// failure.
inline ssize_t ReadStream(Socket socket, void* buffer, std::size_t size)
{
    return read(socket, buffer, size);
}

// Sends without blocking and without SIGPIPE when the peer has gone: the bytes taken,
// or -1.
inline ssize_t SendStream(Socket socket, const void* data, std::size_t size)
{
    return send(socket, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
}

// One datagram on a connected datagram socket, without blocking.
inline ssize_t SendDatagram(Socket socket, const void* data, std::size_t size)
{
    return send(socket, data, size, MSG_DONTWAIT);
}

inline ssize_t ReceiveDatagram(Socket socket, void* buffer, std::size_t size)
{
    return recv(socket, buffer, size, MSG_DONTWAIT);
}

} // namespace BenchSockets
