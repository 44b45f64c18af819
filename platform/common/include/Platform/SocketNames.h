// The home platform's names of the socket layer's constants (AF_INET, SOCKET_ERROR,
// WSAEWOULDBLOCK, ...) as constants of Halvrin::Platform::Sockets, from the Values
// that the platform's Platform/Sockets.h defines first, together with SOCKET and
// DWORD. Included by Platform/Sockets.h alone, on every platform, where nothing has
// claimed these names as macros (see HALVRIN_SOCKETS_NO_NAMES there).
#pragma once

#include <cstdint>

namespace Halvrin::Platform::Sockets {

inline constexpr SOCKET INVALID_SOCKET = Values::InvalidSocket;
inline constexpr int SOCKET_ERROR = Values::SocketError;
inline constexpr int AF_UNSPEC = Values::AfUnspec, AF_INET = Values::AfInet, AF_INET6 = Values::AfInet6;
inline constexpr int SOCK_STREAM = Values::SockStream, SOCK_DGRAM = Values::SockDgram;
inline constexpr int IPPROTO_IP = Values::IpprotoIp, IPPROTO_TCP = Values::IpprotoTcp, IPPROTO_UDP = Values::IpprotoUdp;
inline constexpr int SOL_SOCKET = Values::SolSocket;
inline constexpr int SO_REUSEADDR = Values::SoReuseAddr, SO_KEEPALIVE = Values::SoKeepAlive,
                     SO_BROADCAST = Values::SoBroadcast, SO_LINGER = Values::SoLinger, SO_SNDBUF = Values::SoSndBuf,
                     SO_RCVBUF = Values::SoRcvBuf, SO_ERROR = Values::SoError, SO_TYPE = Values::SoType,
                     SO_REUSEPORT = Values::SoReusePort;
// Goes with level IPPROTO_TCP, not SOL_SOCKET.
inline constexpr int TCP_NODELAY = Values::TcpNoDelay;
// Typed long to match the command parameter of ioctlsocket.
inline constexpr long FIONBIO = Values::FionBio, FIONREAD = Values::FionRead;
inline constexpr int SOMAXCONN = Values::SoMaxConn;
// SD_SEND ends the sending side while receiving still works, so a peer can see end of stream and
// still answer.
inline constexpr int SD_RECEIVE = Values::SdReceive, SD_SEND = Values::SdSend, SD_BOTH = Values::SdBoth;
inline constexpr int MSG_OOB = Values::MsgOob, MSG_PEEK = Values::MsgPeek;
inline constexpr DWORD WSA_FLAG_OVERLAPPED = Values::WsaFlagOverlapped;
inline constexpr std::uint32_t INADDR_ANY = Values::InaddrAny, INADDR_LOOPBACK = Values::InaddrLoopback,
                               INADDR_NONE = Values::InaddrNone;
// POLLOUT is the same bit as POLLWRNORM, while POLLIN joins two bits. Test POLLIN with a bitwise
// and: if just POLLRDNORM is reported, comparing for equality with POLLIN fails. POLLERR, POLLHUP
// and POLLNVAL are results, not events to request.
inline constexpr short POLLERR = Values::PollErr, POLLHUP = Values::PollHup, POLLNVAL = Values::PollNval,
                       POLLWRNORM = Values::PollWrNorm, POLLOUT = Values::PollWrNorm, POLLRDNORM = Values::PollRdNorm,
                       POLLRDBAND = Values::PollRdBand, POLLIN = Values::PollRdNorm | Values::PollRdBand;
// WSA_IO_PENDING is not a failure: the overlapped operation has started and completes later, so
// its OVERLAPPED record and buffers must stay alive until then.
inline constexpr int WSA_NOT_ENOUGH_MEMORY = Values::WsaNotEnoughMemory,
                     WSA_INVALID_PARAMETER = Values::WsaInvalidParameter,
                     WSA_OPERATION_ABORTED = Values::WsaOperationAborted, WSA_IO_PENDING = Values::WsaIoPending;
// A non-blocking connect that has begun reports WSAEWOULDBLOCK under the home platform's rules,
// where POSIX systems use their in-progress code; the two names here stay separate constants.
inline constexpr int WSAEINTR
    = Values::WsaeIntr,
    WSAEBADF = Values::WsaeBadf, WSAEACCES = Values::WsaeAcces, WSAEFAULT = Values::WsaeFault,
    WSAEINVAL = Values::WsaeInval, WSAEMFILE = Values::WsaeMfile, WSAEWOULDBLOCK = Values::WsaeWouldBlock,
    WSAEINPROGRESS = Values::WsaeInProgress, WSAEALREADY = Values::WsaeAlready, WSAENOTSOCK = Values::WsaeNotSock,
    WSAEDESTADDRREQ = Values::WsaeDestAddrReq, WSAEMSGSIZE = Values::WsaeMsgSize, WSAEPROTOTYPE = Values::WsaeProtoType,
    WSAENOPROTOOPT = Values::WsaeNoProtoOpt, WSAEPROTONOSUPPORT = Values::WsaeProtoNoSupport,
    WSAESOCKTNOSUPPORT = Values::WsaeSockTNoSupport, WSAEOPNOTSUPP = Values::WsaeOpNotSupp,
    WSAEAFNOSUPPORT = Values::WsaeAfNoSupport, WSAEADDRINUSE = Values::WsaeAddrInUse,
    WSAEADDRNOTAVAIL = Values::WsaeAddrNotAvail, WSAENETDOWN = Values::WsaeNetDown,
    WSAENETUNREACH = Values::WsaeNetUnreach, WSAENETRESET = Values::WsaeNetReset,
    WSAECONNABORTED = Values::WsaeConnAborted, WSAECONNRESET = Values::WsaeConnReset, WSAENOBUFS = Values::WsaeNoBufs,
    WSAEISCONN = Values::WsaeIsConn, WSAENOTCONN = Values::WsaeNotConn, WSAESHUTDOWN = Values::WsaeShutdown,
    WSAETIMEDOUT = Values::WsaeTimedOut, WSAECONNREFUSED = Values::WsaeConnRefused,
    WSAEHOSTUNREACH = Values::WsaeHostUnreach, WSANOTINITIALISED = Values::WsaNotInitialised;

} // namespace Halvrin::Platform::Sockets
