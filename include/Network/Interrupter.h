// Interrupters: a way for one thread to wake another out of a blocking connect.
//
// An interrupter is a connected pair of loopback sockets. Set makes it set, which
// interrupts every interruptible connect that waits on it or starts while it stays
// set (the connect then fails with Interrupted); Reset makes it clear again. Set and
// Reset never block and may be called from any thread, also while a connect waits on
// the interrupter; a Reset that runs before the waiting connect notices the Set
// consumes the wake-up. DestroyHandle must not run while a connect uses the
// interrupter or another call on it is in progress.
//
// Every function stores a code of ErrorCode as the calling thread's last error. A null
// handle gives InvalidHandle and false (DestroyHandle accepts null and gives Success).
#pragma once

#include "Network/Export.h"
#include "Network/Types.h"

namespace Halvrin::Network::Interrupter {

// A new, clear interrupter. Null with Failed when its socket pair cannot be built
// (no socket is left open then), null with OutOfMemory when memory is exhausted.
HALVRIN_NETWORK_API _Handle* CreateHandle();

// Closes both sockets of the interrupter and destroys it. Null is accepted. Always
// Success.
HALVRIN_NETWORK_API void DestroyHandle(_Handle* interrupter);

// Sets the interrupter. Setting it again before a Reset changes nothing that a
// connect could tell. Always true with Success for a valid handle.
HALVRIN_NETWORK_API bool Set(_Handle* interrupter);

// Clears the interrupter. When `wasSet` is not null it receives whether the
// interrupter had been set since the last Reset (a Set whose wake-up has not arrived
// yet may still count for the next Reset). Always true with Success for a valid handle.
HALVRIN_NETWORK_API bool Reset(_Handle* interrupter, bool* wasSet);

} // namespace Halvrin::Network::Interrupter
