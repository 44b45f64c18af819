#include "engine/CompletionStatus.h"

#define WIN32_LEAN_AND_MEAN
#include <winsock2.h>

namespace Halvrin::System::Engine {

unsigned int SocketErrorOf(unsigned long systemError)
{
    // A failed overlapped socket operation reports the system's spelling of the
    // socket error; WSAGetOverlappedResult would translate it the same way.
    switch (systemError) {
    case ERROR_NETNAME_DELETED:
        return WSAECONNRESET;
    case ERROR_PORT_UNREACHABLE:
        return WSAECONNRESET;
    case ERROR_CONNECTION_ABORTED:
        return WSAECONNABORTED;
    case ERROR_CONNECTION_REFUSED:
        return WSAECONNREFUSED;
    case ERROR_OPERATION_ABORTED:
        return WSA_OPERATION_ABORTED;
    case ERROR_NETWORK_UNREACHABLE:
        return WSAENETUNREACH;
    case ERROR_HOST_UNREACHABLE:
        return WSAEHOSTUNREACH;
    case ERROR_SEM_TIMEOUT:
        return WSAETIMEDOUT;
    case ERROR_MORE_DATA:
        return WSAEMSGSIZE;
    case ERROR_CONNECTION_INVALID:
        return WSAENOTCONN;
    case ERROR_GRACEFUL_DISCONNECT:
        return WSAEDISCON;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_NO_SYSTEM_RESOURCES:
        return WSAENOBUFS;
    case ERROR_INVALID_HANDLE:
        return WSAENOTSOCK;
    case ERROR_INVALID_USER_BUFFER:
        return WSAEFAULT;
    case ERROR_NETWORK_BUSY:
        return WSAENETDOWN;
    case 0:
        // A failure without a code still must not look like a success.
        return WSAECONNABORTED;
    default:
        // Winsock's own codes come through as they are; anything else is passed on.
        return static_cast<unsigned int>(systemError);
    }
}

} // namespace Halvrin::System::Engine
