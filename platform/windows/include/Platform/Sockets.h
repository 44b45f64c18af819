// The socket layer on Windows: Winsock itself, its names brought into
// Halvrin::Platform::Sockets so that code written against the layer compiles as it is,
// under the names and with the meaning the Linux stand-in gives them.
//
// Winsock spells its constants as macros, which a qualified name such as
// Sockets::AF_INET cannot reach. This header keeps their values as the Values
// constants, removes the macros and declares constants of the same names in the
// namespace instead, as the layer does on Linux. An implementation file that needs the
// Winsock macros themselves defines HALVRIN_SOCKETS_NO_NAMES and uses Values.
//
// The overlapped calls and closesocket go through Halvrin.System (see the declarations
// at the end): the pool keeps count of what is pending on the sockets bound to it, and
// the test switch that caps stream sends acts there. Everything else is Winsock's.
#pragma once

#if !defined(WIN32_LEAN_AND_MEAN)
#define WIN32_LEAN_AND_MEAN
#endif
#if !defined(NOMINMAX)
#define NOMINMAX
#endif
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstdint>

#include "System/Export.h"

namespace Halvrin::Platform::Sockets {

using ::_OVERLAPPED;
using ::ADDRESS_FAMILY;
using ::DWORD;
using ::GROUP;
using ::in_addr;
using ::linger;
using ::LPWSAOVERLAPPED;
using ::LPWSAOVERLAPPED_COMPLETION_ROUTINE;
using ::OVERLAPPED;
using ::sockaddr;
using ::sockaddr_in;
using ::SOCKET;
using ::u_long;
using ::u_short;
using ::ULONG;
using ::WORD;
using ::WSABUF;
using ::WSADATA;
using ::WSAOVERLAPPED;
using ::WSAPOLLFD;
using ::WSAPROTOCOL_INFOW;

static_assert(sizeof(sockaddr_in) == 16, "sockaddr_in is a 16-byte record");

// Winsock's values, whatever happens to its macros below.
namespace Values {
inline constexpr SOCKET InvalidSocket = INVALID_SOCKET;
inline constexpr int SocketError = SOCKET_ERROR;

inline constexpr int AfUnspec = AF_UNSPEC, AfInet = AF_INET, AfInet6 = AF_INET6;
inline constexpr int SockStream = SOCK_STREAM, SockDgram = SOCK_DGRAM;
inline constexpr int IpprotoIp = IPPROTO_IP, IpprotoTcp = IPPROTO_TCP, IpprotoUdp = IPPROTO_UDP;

inline constexpr int SolSocket = SOL_SOCKET;
inline constexpr int SoReuseAddr = SO_REUSEADDR, SoKeepAlive = SO_KEEPALIVE, SoBroadcast = SO_BROADCAST,
                     SoLinger = SO_LINGER;
inline constexpr int SoSndBuf = SO_SNDBUF, SoRcvBuf = SO_RCVBUF, SoError = SO_ERROR, SoType = SO_TYPE;
// Winsock has no option that spreads one port's datagrams over several sockets: 0
// says so, and a datagram link keeps one socket here.
inline constexpr int SoReusePort = 0;
inline constexpr int TcpNoDelay = TCP_NODELAY;

inline constexpr long FionBio = static_cast<long>(FIONBIO);
inline constexpr long FionRead = static_cast<long>(FIONREAD);
inline constexpr int SoMaxConn = SOMAXCONN;
inline constexpr int SdReceive = SD_RECEIVE, SdSend = SD_SEND, SdBoth = SD_BOTH;
inline constexpr int MsgOob = MSG_OOB, MsgPeek = MSG_PEEK;
inline constexpr DWORD WsaFlagOverlapped = WSA_FLAG_OVERLAPPED;

inline constexpr std::uint32_t InaddrAny = INADDR_ANY, InaddrLoopback = INADDR_LOOPBACK, InaddrNone = INADDR_NONE;

inline constexpr short PollErr = POLLERR, PollHup = POLLHUP, PollNval = POLLNVAL, PollWrNorm = POLLWRNORM,
                       PollRdNorm = POLLRDNORM, PollRdBand = POLLRDBAND;

inline constexpr int WsaNotEnoughMemory = WSA_NOT_ENOUGH_MEMORY, WsaInvalidParameter = WSA_INVALID_PARAMETER,
                     WsaOperationAborted = WSA_OPERATION_ABORTED, WsaIoPending = WSA_IO_PENDING;
inline constexpr int WsaeIntr = WSAEINTR, WsaeBadf = WSAEBADF, WsaeAcces = WSAEACCES, WsaeFault = WSAEFAULT,
                     WsaeInval = WSAEINVAL, WsaeMfile = WSAEMFILE, WsaeWouldBlock = WSAEWOULDBLOCK,
                     WsaeInProgress = WSAEINPROGRESS, WsaeAlready = WSAEALREADY, WsaeNotSock = WSAENOTSOCK,
                     WsaeDestAddrReq = WSAEDESTADDRREQ, WsaeMsgSize = WSAEMSGSIZE, WsaeProtoType = WSAEPROTOTYPE,
                     WsaeNoProtoOpt = WSAENOPROTOOPT, WsaeProtoNoSupport = WSAEPROTONOSUPPORT,
                     WsaeSockTNoSupport = WSAESOCKTNOSUPPORT, WsaeOpNotSupp = WSAEOPNOTSUPP,
                     WsaeAfNoSupport = WSAEAFNOSUPPORT, WsaeAddrInUse = WSAEADDRINUSE,
                     WsaeAddrNotAvail = WSAEADDRNOTAVAIL, WsaeNetDown = WSAENETDOWN, WsaeNetUnreach = WSAENETUNREACH,
                     WsaeNetReset = WSAENETRESET, WsaeConnAborted = WSAECONNABORTED, WsaeConnReset = WSAECONNRESET,
                     WsaeNoBufs = WSAENOBUFS, WsaeIsConn = WSAEISCONN, WsaeNotConn = WSAENOTCONN,
                     WsaeShutdown = WSAESHUTDOWN, WsaeTimedOut = WSAETIMEDOUT, WsaeConnRefused = WSAECONNREFUSED,
                     WsaeHostUnreach = WSAEHOSTUNREACH, WsaNotInitialised = WSANOTINITIALISED;
} // namespace Values

} // namespace Halvrin::Platform::Sockets

#if !defined(HALVRIN_SOCKETS_NO_NAMES)
// The macros make way for the namespace's constants of the same names.
#undef INVALID_SOCKET
#undef SOCKET_ERROR
#undef AF_UNSPEC
#undef AF_INET
#undef AF_INET6
#undef SOCK_STREAM
#undef SOCK_DGRAM
#undef SOL_SOCKET
#undef SO_REUSEADDR
#undef SO_KEEPALIVE
#undef SO_BROADCAST
#undef SO_LINGER
#undef SO_SNDBUF
#undef SO_RCVBUF
#undef SO_ERROR
#undef SO_TYPE
#undef TCP_NODELAY
#undef FIONBIO
#undef FIONREAD
#undef SOMAXCONN
#undef SD_RECEIVE
#undef SD_SEND
#undef SD_BOTH
#undef MSG_OOB
#undef MSG_PEEK
#undef WSA_FLAG_OVERLAPPED
#undef INADDR_ANY
#undef INADDR_LOOPBACK
#undef INADDR_NONE
#undef POLLERR
#undef POLLHUP
#undef POLLNVAL
#undef POLLWRNORM
#undef POLLOUT
#undef POLLRDNORM
#undef POLLRDBAND
#undef POLLIN
#undef WSA_NOT_ENOUGH_MEMORY
#undef WSA_INVALID_PARAMETER
#undef WSA_OPERATION_ABORTED
#undef WSA_IO_PENDING
#undef WSAEINTR
#undef WSAEBADF
#undef WSAEACCES
#undef WSAEFAULT
#undef WSAEINVAL
#undef WSAEMFILE
#undef WSAEWOULDBLOCK
#undef WSAEINPROGRESS
#undef WSAEALREADY
#undef WSAENOTSOCK
#undef WSAEDESTADDRREQ
#undef WSAEMSGSIZE
#undef WSAEPROTOTYPE
#undef WSAENOPROTOOPT
#undef WSAEPROTONOSUPPORT
#undef WSAESOCKTNOSUPPORT
#undef WSAEOPNOTSUPP
#undef WSAEAFNOSUPPORT
#undef WSAEADDRINUSE
#undef WSAEADDRNOTAVAIL
#undef WSAENETDOWN
#undef WSAENETUNREACH
#undef WSAENETRESET
#undef WSAECONNABORTED
#undef WSAECONNRESET
#undef WSAENOBUFS
#undef WSAEISCONN
#undef WSAENOTCONN
#undef WSAESHUTDOWN
#undef WSAETIMEDOUT
#undef WSAECONNREFUSED
#undef WSAEHOSTUNREACH
#undef WSANOTINITIALISED
#undef IPPROTO_IP
#undef IPPROTO_TCP
#undef IPPROTO_UDP

#include "Platform/SocketNames.h"
#endif

#include "Platform/SocketByteOrder.h"

namespace Halvrin::Platform::Sockets {

using ::accept;
using ::bind;
using ::connect;
using ::getpeername;
using ::getsockname;
using ::getsockopt;
using ::inet_addr;
using ::inet_ntoa;
using ::ioctlsocket;
using ::listen;
using ::recv;
using ::recvfrom;
using ::send;
using ::sendto;
using ::setsockopt;
using ::shutdown;
using ::WSACleanup;
using ::WSAGetLastError;
using ::WSAPoll;
using ::WSASetLastError;
using ::WSASocketW;
using ::WSAStartup;

// Winsock's closesocket, after the socket has left the pool it was bound to: its
// pending operations still complete there (cancelled, with 0 bytes).
HALVRIN_SYSTEM_API int closesocket(SOCKET s);

// Winsock's overlapped calls, with the pool's count of pending operations kept. An
// overlapped call on a socket that is bound to no pool (or whose pool is being
// destroyed) fails with WSAEINVAL: nothing would complete it; on a handle that is no
// socket it fails with WSAENOTSOCK. A call without an OVERLAPPED record is Winsock's
// own.
HALVRIN_SYSTEM_API int WSARecv(SOCKET s, WSABUF* buffers, DWORD bufferCount, DWORD* bytesReceived, DWORD* flags,
    WSAOVERLAPPED* overlapped, LPWSAOVERLAPPED_COMPLETION_ROUTINE completionRoutine);
HALVRIN_SYSTEM_API int WSASend(SOCKET s, WSABUF* buffers, DWORD bufferCount, DWORD* bytesSent, DWORD flags,
    WSAOVERLAPPED* overlapped, LPWSAOVERLAPPED_COMPLETION_ROUTINE completionRoutine);
HALVRIN_SYSTEM_API int WSARecvFrom(SOCKET s, WSABUF* buffers, DWORD bufferCount, DWORD* bytesReceived, DWORD* flags,
    sockaddr* from, int* fromLength, WSAOVERLAPPED* overlapped, LPWSAOVERLAPPED_COMPLETION_ROUTINE completionRoutine);
HALVRIN_SYSTEM_API int WSASendTo(SOCKET s, WSABUF* buffers, DWORD bufferCount, DWORD* bytesSent, DWORD flags,
    const sockaddr* to, int toLength, WSAOVERLAPPED* overlapped, LPWSAOVERLAPPED_COMPLETION_ROUTINE completionRoutine);

// Whether a plain send on a stream socket switched to non-blocking (FIONBIO) returns
// at once when the socket's buffer is full, whatever overlapped operations are pending
// on the socket. Not relied on here: under wine such a send on a socket bound to the
// completion port held its caller for seconds under load (a cross-link race test's
// watchdog caught it), so a link's socket stays as it is and every send is overlapped.
constexpr bool NonBlockingSendReturnsAtOnce = false;

// Where a stream receive posted with WSARecvWhenReadable gets its buffer. `take` is
// called with the receive's OVERLAPPED and length when the receive is posted (Winsock
// fills the buffer of a pending receive itself, so it is taken at once); it gives a
// buffer of at least `length` bytes, or null without memory. `giveBack` takes back a
// buffer that `take` gave when the post failed.
struct RecvBufferSource {
    char* (*take)(WSAOVERLAPPED* overlapped, ULONG length);
    void (*giveBack)(WSAOVERLAPPED* overlapped, char* buffer);
};

// An overlapped stream receive of up to `length` bytes into a buffer from `source`.
// Returns as WSARecv does; when `take` gives no buffer the call fails with
// WSAENOBUFS and no completion comes. `source` must live until the completion.
HALVRIN_SYSTEM_API int WSARecvWhenReadable(
    SOCKET s, ULONG length, const RecvBufferSource* source, DWORD* bytesReceived, WSAOVERLAPPED* overlapped);

} // namespace Halvrin::Platform::Sockets
