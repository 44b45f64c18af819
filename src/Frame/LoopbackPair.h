// The steps that build a connected pair of loopback TCP sockets through a temporary
// listener. Each step throws SetupFailed when a socket cannot be made, bound,
// listened on, connected or accepted; the holders close what was made.
#pragma once

#include "Frame/SocketHolder.h"

namespace Halvrin::Network::Impl::LoopbackPair {

// A blocking listener on 127.0.0.1 and a port that the system chooses.
void OpenListener(SocketHolder& listener);

// Connects `sender`, still blocking, to the address the listener was given.
void ConnectTo(const SocketHolder& listener, SocketHolder& sender);

// Accepts the connection of `sender` into `receiver`. Anyone can connect to a
// loopback port: connections from anywhere else are closed and the next one taken.
void AcceptFrom(const SocketHolder& listener, const SocketHolder& sender, SocketHolder& receiver);

} // namespace Halvrin::Network::Impl::LoopbackPair
