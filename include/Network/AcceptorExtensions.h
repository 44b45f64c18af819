// An extension of the Acceptor family: the port a binding listens on, read back. It
// is not one of the library's original functions, and lives in a header of its own
// so that a program that uses it says so.
//
// A binding added with port 0 listens, from each Start on, on a port the system picks
// for it then. GetListeningPort tells which, so that a server can start on a free
// port and hand that port to its clients, instead of guessing one that may be taken.
//
// It may be called from any thread, also from inside the acceptor's callbacks; it is
// serialised with Start, Stop and the binding functions. It stores a code of
// ErrorCode as the calling thread's last error; a null handle gives InvalidHandle
// and 0.
#pragma once

#include "Network/Export.h"
#include "Network/Types.h"

namespace Halvrin::Network::Acceptor {

// The local port that the binding added with this address text and port listens on
// now: `port` itself for a fixed port, the port the system picked at the last Start
// for port 0 (a new one at each Start). A null or empty address stands for "0.0.0.0",
// as for AddBinding. Success with the port; 0 with NotFound when there is no such
// binding; 0 with NotStarted when the binding is not listening (before Start, after
// Stop or a failed Start).
HALVRIN_NETWORK_API unsigned short GetListeningPort(_Handle* acceptor, const char* address, unsigned short port);

} // namespace Halvrin::Network::Acceptor
