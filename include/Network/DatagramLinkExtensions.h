// An extension of the DatagramLink family: a link that is bound to a free port from
// its start, and the local port of a link, read back. It is not one of the library's
// original functions, and lives in a header of its own so that a program that uses
// it says so.
//
// Start with port 0 leaves the socket unbound until its first send, which suits a
// client but not a server that must receive first. StartOnAnyPort binds the socket at
// once to a port the system picks, and GetLocalPort tells which, so that a server can
// start on a free port and hand that port to its peers, instead of guessing one that
// may be taken.
//
// Both may be called from any thread, also from the link's received callback, as
// Start may. They store a code of ErrorCode as the calling thread's last error; a
// null handle gives InvalidHandle and false or 0.
#pragma once

#include "Network/Export.h"
#include "Network/Types.h"

namespace Halvrin::Network::DatagramLink {

// Opens the link's socket as Start does, and binds it to 0.0.0.0 and a port the
// system picks, without address reuse. The results of Start: AlreadyStarted when
// started; InvalidSocket, BindFailed, or Failed when the socket cannot be attached to
// the pool or while a Stop or DestroyHandle waits for the link's operations (each
// leaves the link stopped).
HALVRIN_NETWORK_API bool StartOnAnyPort(_Handle* link);

// The local port of the link's socket: the port given to Start, the one the system
// picked for StartOnAnyPort, or, after Start with port 0, the one the system gave the
// socket at its first send. Success with the port; 0 with NotStarted when the link is
// stopped; 0 with NotFound when the socket has no port yet (started with port 0 and
// nothing sent).
HALVRIN_NETWORK_API unsigned short GetLocalPort(_Handle* link);

} // namespace Halvrin::Network::DatagramLink
