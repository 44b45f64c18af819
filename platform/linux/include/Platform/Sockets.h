// The socket layer: the calls of the home platform's socket library that the network
// library makes, with the home platform's types, constants and error codes, given their
// meaning on Linux by the stand-in under platform/linux.
//
// Every socket call of the network library goes through these functions; none of them
// raises a signal, blocks beyond what its home counterpart would, or lets a
// descriptor number be reused under a caller. Failures return SOCKET_ERROR (or
// INVALID_SOCKET) and leave a WSAE... code for WSAGetLastError on the calling thread.
//
// What the layer absorbs of Linux:
//  - Every send uses MSG_NOSIGNAL; no signal disposition is ever touched.
//  - A SOCKET is a handle (a slot and a generation), not a descriptor: a handle that
//    was closed stays invalid (WSAENOTSOCK) even when the kernel reuses its number,
//    and a descriptor is closed only once no call is still using it.
//  - Closing a listening socket wakes an accept blocked on it (it is shut down first).
//  - accept retries connections that were reset before they were accepted.
//  - A connect in progress is reported as WSAEWOULDBLOCK.
//  - ECONNREFUSED on a datagram receive is reported as WSAECONNRESET.
//  - WSAPoll is poll: no limit on handle values.
//
// Overlapped operations need the socket bound to a pool first
// (ThreadPool::BindCompletionCallback); see System/ThreadPool.h for what completes
// them and when. The stand-in carries one buffer per overlapped operation.
//
// On Windows the layer is Winsock itself, under the same names (the header of the same
// name in platform/windows).
#pragma once

#include <cstdint>

#include "System/Export.h"

namespace Halvrin::Platform::Sockets {

using SOCKET = std::uintptr_t;
using DWORD = unsigned int;
using WORD = unsigned short;
using ULONG = unsigned int;
using u_long = unsigned int;
using u_short = unsigned short;
using GROUP = unsigned int;
using ADDRESS_FAMILY = unsigned short;

struct in_addr {
    std::uint32_t s_addr; // network byte order
};

struct sockaddr {
    ADDRESS_FAMILY sa_family;
    char sa_data[14];
};

// 16 bytes, the layout of the home platform.
struct sockaddr_in {
    ADDRESS_FAMILY sin_family;
    u_short sin_port; // network byte order
    in_addr sin_addr;
    char sin_zero[8];
};
static_assert(sizeof(sockaddr_in) == 16, "sockaddr_in is a 16-byte record");

struct WSABUF {
    ULONG len;
    char* buf;
};

// An overlapped operation's record. The network library zeroes it, hands its address
// to a post, and finds its own record again from the address in the completion.
// Internal belongs to the socket layer while the operation is pending.
struct _OVERLAPPED {
    std::uintptr_t Internal[12];
    void* hEvent;
};
using OVERLAPPED = _OVERLAPPED;
using WSAOVERLAPPED = _OVERLAPPED;
using LPWSAOVERLAPPED = _OVERLAPPED*;
using LPWSAOVERLAPPED_COMPLETION_ROUTINE = void (*)(DWORD error, DWORD bytes, LPWSAOVERLAPPED overlapped, DWORD flags);

struct WSAPROTOCOL_INFOW; // only ever passed as null

struct WSADATA {
    WORD wVersion;
    WORD wHighVersion;
    char szDescription[257];
    char szSystemStatus[129];
    unsigned short iMaxSockets;
    unsigned short iMaxUdpDg;
    char* lpVendorInfo;
};

struct WSAPOLLFD {
    SOCKET fd;
    short events;
    short revents;
};

struct linger {
    u_short l_onoff;
    u_short l_linger;
};

// The home platform's values. An implementation file that also includes the Linux
// headers (whose macros carry the same names) defines HALVRIN_SOCKETS_NO_NAMES and
// uses the Values names.
namespace Values {
inline constexpr SOCKET InvalidSocket = ~SOCKET(0);
inline constexpr int SocketError = -1;

inline constexpr int AfUnspec = 0, AfInet = 2, AfInet6 = 23;
inline constexpr int SockStream = 1, SockDgram = 2;
inline constexpr int IpprotoIp = 0, IpprotoTcp = 6, IpprotoUdp = 17;

inline constexpr int SolSocket = 0xFFFF;
inline constexpr int SoReuseAddr = 0x0004, SoKeepAlive = 0x0008, SoBroadcast = 0x0020, SoLinger = 0x0080;
// The home platform has no option that lets several sockets share one port and have
// the datagrams spread over them; this value is the layer's own, for Linux's.
inline constexpr int SoReusePort = 0x0400;
inline constexpr int SoSndBuf = 0x1001, SoRcvBuf = 0x1002, SoError = 0x1007, SoType = 0x1008;
inline constexpr int TcpNoDelay = 0x0001, TcpKeepIdle = 3, TcpMaxRt = 5, TcpKeepCnt = 16, TcpKeepIntvl = 17;

inline constexpr long FionBio = static_cast<long>(0x8004667EL);
inline constexpr long FionRead = 0x4004667FL;
inline constexpr int SoMaxConn = 0x7FFFFFFF;
inline constexpr int SdReceive = 0, SdSend = 1, SdBoth = 2;
inline constexpr int MsgOob = 0x1, MsgPeek = 0x2;
inline constexpr DWORD WsaFlagOverlapped = 0x01;

inline constexpr std::uint32_t InaddrAny = 0x00000000u, InaddrLoopback = 0x7F000001u, InaddrNone = 0xFFFFFFFFu;

inline constexpr short PollErr = 0x0001, PollHup = 0x0002, PollNval = 0x0004, PollWrNorm = 0x0010, PollRdNorm = 0x0100,
                       PollRdBand = 0x0200;

// WSAGetLastError codes.
inline constexpr int WsaNotEnoughMemory = 8, WsaInvalidParameter = 87, WsaOperationAborted = 995, WsaIoPending = 997;
inline constexpr int WsaeIntr = 10004, WsaeBadf = 10009, WsaeAcces = 10013, WsaeFault = 10014, WsaeInval = 10022,
                     WsaeMfile = 10024, WsaeWouldBlock = 10035, WsaeInProgress = 10036, WsaeAlready = 10037,
                     WsaeNotSock = 10038, WsaeDestAddrReq = 10039, WsaeMsgSize = 10040, WsaeProtoType = 10041,
                     WsaeNoProtoOpt = 10042, WsaeProtoNoSupport = 10043, WsaeSockTNoSupport = 10044,
                     WsaeOpNotSupp = 10045, WsaeAfNoSupport = 10047, WsaeAddrInUse = 10048, WsaeAddrNotAvail = 10049,
                     WsaeNetDown = 10050, WsaeNetUnreach = 10051, WsaeNetReset = 10052, WsaeConnAborted = 10053,
                     WsaeConnReset = 10054, WsaeNoBufs = 10055, WsaeIsConn = 10056, WsaeNotConn = 10057,
                     WsaeShutdown = 10058, WsaeTimedOut = 10060, WsaeConnRefused = 10061, WsaeHostUnreach = 10065,
                     WsaNotInitialised = 10093;
} // namespace Values

// Start-up and clean-up of the layer. Start-up records the version asked for and
// cannot fail here; the layer needs no start-up on Linux.
HALVRIN_SYSTEM_API int WSAStartup(WORD versionRequested, WSADATA* data);
HALVRIN_SYSTEM_API int WSACleanup();
HALVRIN_SYSTEM_API int WSAGetLastError();
HALVRIN_SYSTEM_API void WSASetLastError(int error);

// A new socket. `flags` may hold WSA_FLAG_OVERLAPPED; every socket of the layer can
// take overlapped operations, as on the home platform. New sockets are in blocking
// mode for the blocking calls below.
HALVRIN_SYSTEM_API SOCKET WSASocketW(int af, int type, int protocol, WSAPROTOCOL_INFOW* info, GROUP group, DWORD flags);
HALVRIN_SYSTEM_API int closesocket(SOCKET s);
HALVRIN_SYSTEM_API int shutdown(SOCKET s, int how);

HALVRIN_SYSTEM_API int bind(SOCKET s, const sockaddr* name, int nameLength);
HALVRIN_SYSTEM_API int listen(SOCKET s, int backlog);
HALVRIN_SYSTEM_API SOCKET accept(SOCKET s, sockaddr* address, int* addressLength);
HALVRIN_SYSTEM_API int connect(SOCKET s, const sockaddr* name, int nameLength);

HALVRIN_SYSTEM_API int ioctlsocket(SOCKET s, long command, u_long* argument);
HALVRIN_SYSTEM_API int setsockopt(SOCKET s, int level, int name, const char* value, int length);
HALVRIN_SYSTEM_API int getsockopt(SOCKET s, int level, int name, char* value, int* length);
HALVRIN_SYSTEM_API int getsockname(SOCKET s, sockaddr* name, int* nameLength);
HALVRIN_SYSTEM_API int getpeername(SOCKET s, sockaddr* name, int* nameLength);

// Plain transfers, blocking or not as the socket's mode says.
HALVRIN_SYSTEM_API int send(SOCKET s, const char* buffer, int length, int flags);
HALVRIN_SYSTEM_API int recv(SOCKET s, char* buffer, int length, int flags);
HALVRIN_SYSTEM_API int sendto(SOCKET s, const char* buffer, int length, int flags, const sockaddr* to, int toLength);
HALVRIN_SYSTEM_API int recvfrom(SOCKET s, char* buffer, int length, int flags, sockaddr* from, int* fromLength);

// Overlapped transfers. With a non-null `overlapped` the call returns 0 (done at once;
// the completion still comes through the pool) or SOCKET_ERROR with WSA_IO_PENDING
// (the completion comes later); any other error means no completion will come.
// `bufferCount` must be 1 for an overlapped call. `completionRoutine` must be null:
// completions go to the bound pool.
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
// on the socket. Where it does, the library switches a link's socket to non-blocking and
// writes a send with nothing queued ahead of it with a plain send.
constexpr bool NonBlockingSendReturnsAtOnce = true;

// Where a stream receive posted with WSARecvWhenReadable gets its buffer. `take` is
// called with the receive's OVERLAPPED and length just before the data is read, on
// the posting thread or a pool thread, with the socket's state locked (it must not
// call into the socket layer); it gives a buffer of at least `length` bytes, or null
// without memory. `giveBack` takes back a buffer that `take` gave when the receive
// found nothing to read after all and waits again.
struct RecvBufferSource {
    char* (*take)(WSAOVERLAPPED* overlapped, ULONG length);
    void (*giveBack)(WSAOVERLAPPED* overlapped, char* buffer);
};

// An overlapped stream receive of up to `length` bytes whose buffer is taken from
// `source` only once there is data to read, so that a receive waiting on an idle
// socket holds no memory. Returns as WSARecv does. When `take` gives no buffer while
// nothing is there to read, the receive waits on; when data (or the end) is there, a
// post fails with WSAENOBUFS and no completion comes, and a receive already pending
// completes with WSAENOBUFS and 0 bytes. `source` must live until the completion.
HALVRIN_SYSTEM_API int WSARecvWhenReadable(
    SOCKET s, ULONG length, const RecvBufferSource* source, DWORD* bytesReceived, WSAOVERLAPPED* overlapped);

// Waits until one of the sockets is ready, at most `timeout` milliseconds (negative:
// no limit). The number of entries with events, 0 on time-out, SOCKET_ERROR on error.
// An invalid handle is reported as POLLNVAL in its entry.
HALVRIN_SYSTEM_API int WSAPoll(WSAPOLLFD* fds, ULONG count, int timeout);

// Dotted-decimal IPv4 text to an address in network byte order; INADDR_NONE when the
// text is not one (the text "255.255.255.255" gives the same value).
HALVRIN_SYSTEM_API unsigned long inet_addr(const char* text);
// The address as dotted-decimal text in storage of the calling thread, valid until
// the thread's next call.
HALVRIN_SYSTEM_API char* inet_ntoa(in_addr address);

} // namespace Halvrin::Platform::Sockets

// The home platform's names, unless the includer also includes the Linux headers,
// whose macros carry the same names.
#if !defined(HALVRIN_SOCKETS_NO_NAMES)
#include "Platform/SocketByteOrder.h"
#include "Platform/SocketNames.h"
#endif
