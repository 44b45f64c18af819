// Starting the servers: an acceptor or a datagram link on an address and port, where
// port 0 means a free port found for it. The port actually used is returned.
#pragma once

#include <string>

#include "Network/Types.h"

namespace Hnet {

// Adds the binding and starts the acceptor (whose callbacks are registered). With port
// 0 a free port is found first, and another one tried when a different program took it
// meanwhile. Failure naming the error when it cannot start.
unsigned short StartAcceptor(
    Halvrin::Network::Acceptor::_Handle* acceptor, const std::string& address, unsigned short port);

// The same for a datagram link, which always binds the wildcard address.
unsigned short StartDatagramLink(Halvrin::Network::DatagramLink::_Handle* link, unsigned short port);

} // namespace Hnet
