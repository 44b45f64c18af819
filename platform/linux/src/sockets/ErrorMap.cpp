/*
 * Turns a failed Linux call into a WSA code that the caller can read back afterwards.
 * FailFromErrno takes errno through the switch in WsaErrorFromErrno and hands the result to Fail,
 * which stores it and returns SocketError. The stored code is one thread-local value shared by the
 * Engine helpers and the public get and set functions, so a caller must read it on the thread
 * whose call failed.
 */
#include "sockets/ErrorMap.h"

#include <cerrno>

#define HALVRIN_SOCKETS_NO_NAMES
#include "Platform/Sockets.h"

namespace Halvrin::Platform::Sockets {
namespace Engine {
namespace {

thread_local int lastWsaError = 0;

} // namespace

int WsaErrorFromErrno(int error, bool datagram)
{
    using namespace Values;
    switch (error) {
    case 0:
        return 0;
    case EINTR:
        return WsaeIntr;
    case EBADF:
        return WsaeBadf;
    case EACCES:
    case EPERM:
        return WsaeAcces;
    case EFAULT:
        return WsaeFault;
    case EINVAL:
        return WsaeInval;
    case EMFILE:
    case ENFILE:
        return WsaeMfile;
    // EWOULDBLOCK has the same value as EAGAIN on Linux, so this label covers both, and a second
    // one would not compile.
    case EAGAIN:
        return WsaeWouldBlock;
    case EINPROGRESS:
        return WsaeWouldBlock; // a connect in progress, as the home platform says it
    case EALREADY:
        return WsaeAlready;
    case ENOTSOCK:
        return WsaeNotSock;
    case EDESTADDRREQ:
        return WsaeDestAddrReq;
    case EMSGSIZE:
        return WsaeMsgSize;
    case EPROTOTYPE:
        return WsaeProtoType;
    case ENOPROTOOPT:
        return WsaeNoProtoOpt;
    case EPROTONOSUPPORT:
        return WsaeProtoNoSupport;
    case ESOCKTNOSUPPORT:
        return WsaeSockTNoSupport;
    case EOPNOTSUPP:
        return WsaeOpNotSupp;
    case EAFNOSUPPORT:
        return WsaeAfNoSupport;
    case EADDRINUSE:
        return WsaeAddrInUse;
    case EADDRNOTAVAIL:
        return WsaeAddrNotAvail;
    case ENETDOWN:
        return WsaeNetDown;
    case ENETUNREACH:
        return WsaeNetUnreach;
    case ENETRESET:
        return WsaeNetReset;
    case ECONNABORTED:
        return WsaeConnAborted;
    case ECONNRESET:
    case EPIPE:
        return WsaeConnReset;
    case ENOBUFS:
    case ENOMEM:
        return WsaeNoBufs;
    case EISCONN:
        return WsaeIsConn;
    case ENOTCONN:
        return WsaeNotConn;
    case ESHUTDOWN:
        return WsaeShutdown;
    case ETIMEDOUT:
        return WsaeTimedOut;
    case ECONNREFUSED:
        return datagram ? WsaeConnReset : WsaeConnRefused;
    case EHOSTUNREACH:
    case EHOSTDOWN:
        return WsaeHostUnreach;
    default:
        // An errno with no case still becomes a failure code; 0 here would make a failed call look
        // successful.
        return WsaeInval;
    }
}

void SetLastWsaError(int wsaError)
{
    lastWsaError = wsaError;
}

int Fail(int wsaError)
{
    lastWsaError = wsaError;
    return Values::SocketError;
}

int FailFromErrno(bool datagram)
{
    // errno is read here, so this must run right after the failing call, before another library
    // call can overwrite it.
    return Fail(WsaErrorFromErrno(errno, datagram));
}

} // namespace Engine

int WSAGetLastError()
{
    // Reading does not clear the code; it stays until the thread stores another.
    return Engine::lastWsaError;
}

void WSASetLastError(int error)
{
    Engine::lastWsaError = error;
}

} // namespace Halvrin::Platform::Sockets
