// Connecting one TCP socket on the calling thread, with an optional time limit and an
// optional socket whose readability abandons the attempt (an interrupter's receiving
// end). The connector calls it for every Connect and ConnectEx.
#pragma once

#include "Frame/SocketHolder.h"
#include "System/Imports.h"

namespace Halvrin::Network::Impl::TCP {

// How an attempt ended; stored as a plain integer.
namespace ConnectOutcome {
enum Type : int {
    Connected = 0,
    Error = 1, // refused, unreachable, or any failure other than the two below
    TimedOut = 2, // the time limit passed before anything happened
    Interrupted = 3, // the interrupt socket became readable while still connecting
};
} // namespace ConnectOutcome

// Connects `socket` to `address`. `timeout` is in milliseconds; 0 or less means no
// limit of its own. `interruptSocket` is watched, never read, so a wait that it ends
// leaves it readable; INVALID_SOCKET for none. `outcome` (may be null) receives a
// ConnectOutcome on every path.
//
// With neither a limit nor an interrupt socket this is one connect in the socket's own
// mode. Otherwise the socket is switched to non-blocking mode for the attempt and put
// back into the mode it had on entry; `socket->blocking` follows every switch that
// succeeded. A readiness report is only taken for a connection once the socket's
// pending error says that it did connect, so a refused attempt fails at once.
//
// Returns 0 when connected, SOCKET_ERROR otherwise. Sets no last error and never
// closes the socket: the caller decides what a failure means.
int BlockingConnect(int timeout, const Sockets::sockaddr_in& address, SocketHolder* socket,
    Sockets::SOCKET interruptSocket, int* outcome);

} // namespace Halvrin::Network::Impl::TCP
