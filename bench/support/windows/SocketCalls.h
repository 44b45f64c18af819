// The socket calls of the benchmarks and the load generator on Windows: Winsock's
// SOCKET handles and WSAGetLastError under the same names the Linux file gives the
// BSD calls, so that the code above them is the same on both. Winsock is started by
// the first socket made (the library starts it for itself as well; the starts are
// counted, and one more is harmless).
#pragma once

#if !defined(WIN32_LEAN_AND_MEAN)
#define WIN32_LEAN_AND_MEAN
#endif
#if !defined(NOMINMAX)
#define NOMINMAX
#endif
#include <winsock2.h>
#include <ws2tcpip.h>

#include <windows.h>

#include <cstddef>
#include <cstdio>
#include <string>

#include <sys/types.h>

namespace BenchSockets {

using Socket = SOCKET;
constexpr Socket NoSocket = INVALID_SOCKET;

enum class SocketKind { Stream, Datagram };

// Winsock for this process, started once; false when it cannot be.
inline bool StartWinsock()
{
    static const bool started = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return started;
}

inline bool SetNonBlocking(Socket socket)
{
    u_long on = 1;
    return ioctlsocket(socket, FIONBIO, &on) == 0;
}

inline void CloseSocket(Socket socket)
{
    closesocket(socket);
}

// An IPv4 socket, not inherited by programs started later; NoSocket on failure.
inline Socket OpenSocket(SocketKind kind, bool nonBlocking)
{
    if (!StartWinsock())
        return NoSocket;
    const int type = kind == SocketKind::Stream ? SOCK_STREAM : SOCK_DGRAM;
    const int protocol = kind == SocketKind::Stream ? IPPROTO_TCP : IPPROTO_UDP;
    const Socket made = WSASocketW(AF_INET, type, protocol, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (made == NoSocket)
        return NoSocket;
    if (nonBlocking && !SetNonBlocking(made)) {
        const int error = WSAGetLastError();
        closesocket(made);
        WSASetLastError(error);
        return NoSocket;
    }
    return made;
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
    int length = sizeof address;
    return getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) == 0;
}

inline bool SetIntegerOption(Socket socket, int level, int name, int value)
{
    return setsockopt(socket, level, name, reinterpret_cast<const char*>(&value), sizeof value) == 0;
}

// Winsock has no option that spreads one port's connections over several sockets
// (SO_REUSEADDR there lets another socket take the port over): refused.
inline bool SetReusePort(Socket)
{
    WSASetLastError(WSAEOPNOTSUPP);
    return false;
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
    return setsockopt(socket, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&reset), sizeof reset) == 0;
}

// Blocking sends and receives give up after `seconds` (Winsock takes milliseconds).
inline bool SetBlockingTimeouts(Socket socket, int seconds)
{
    const DWORD limit = static_cast<DWORD>(seconds) * 1000;
    return setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&limit), sizeof limit) == 0
        && setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&limit), sizeof limit) == 0;
}

// The error a non-blocking connect ended with (0: connected).
inline int PendingError(Socket socket)
{
    int error = 0;
    int length = sizeof error;
    if (getsockopt(socket, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length) != 0)
        return WSAGetLastError();
    return error;
}

// The error of the last socket call that failed on this thread, and what it means.
inline int LastSocketError()
{
    return WSAGetLastError();
}

inline void SetSocketError(int error)
{
    WSASetLastError(error);
}

inline bool WouldBlock(int error)
{
    return error == WSAEWOULDBLOCK;
}

inline bool Interrupted(int error)
{
    return error == WSAEINTR;
}

// A non-blocking connect under way fails at first with WSAEWOULDBLOCK.
inline bool ConnectPending(int error)
{
    return error == WSAEWOULDBLOCK || error == WSAEINPROGRESS;
}

// What the load generator reports for a TLS session that failed (the load has no TLS
// on Windows, whose toolchain has no OpenSSL; Winsock has no code of its own for it).
constexpr int ProtocolFailure = ERROR_INVALID_DATA;

// The system's text for the error, without its closing period and line end; out of
// line, so that the loops it is reported from are not crowded with it (an error is
// rare).
[[gnu::cold, gnu::noinline]] inline std::string SocketErrorText(int error)
{
    char text[256] = {};
    const DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        static_cast<DWORD>(error), 0, text, sizeof text, nullptr);
    std::string message(text, length);
    while (!message.empty()
        && (message.back() == '\n' || message.back() == '\r' || message.back() == '.' || message.back() == ' '))
        message.pop_back();
    if (message.empty()) {
        char code[32];
        std::snprintf(code, sizeof code, "Winsock error %d", error);
        message = code;
    }
    return message;
}

// Reads what a stream socket holds, up to `size` bytes: the count, 0 at its end, -1 on
// failure.
inline ssize_t ReadStream(Socket socket, void* buffer, std::size_t size)
{
    const int limit = size < 0x40000000 ? static_cast<int>(size) : 0x40000000;
    return recv(socket, static_cast<char*>(buffer), limit, 0);
}

// Sends what the socket takes without waiting (the socket is non-blocking; Windows has
// no signal for a peer that has gone): the bytes taken, or -1.
inline ssize_t SendStream(Socket socket, const void* data, std::size_t size)
{
    const int limit = size < 0x40000000 ? static_cast<int>(size) : 0x40000000;
    return send(socket, static_cast<const char*>(data), limit, 0);
}

// One datagram on a connected, non-blocking datagram socket.
inline ssize_t SendDatagram(Socket socket, const void* data, std::size_t size)
{
    return send(socket, static_cast<const char*>(data), static_cast<int>(size), 0);
}

inline ssize_t ReceiveDatagram(Socket socket, void* buffer, std::size_t size)
{
    return recv(socket, static_cast<char*>(buffer), static_cast<int>(size), 0);
}

} // namespace BenchSockets
