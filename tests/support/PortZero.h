// Servers for tests, started on a port the system picks and read back, so that no
// test guesses a free port that another process may take first. (FreePort.h remains
// for the tests that need a port where nothing listens.)
#pragma once

#include "Network/Acceptor.h"
#include "Network/AcceptorExtensions.h"
#include "Network/DatagramLink.h"
#include "Network/DatagramLinkExtensions.h"

namespace Halvrin::Testing {

// Adds a binding of `address` on port 0 to the acceptor and starts it: the port the
// system picked, or 0 when the binding or the start failed.
inline unsigned short StartOnPortZero(
    Network::Acceptor::_Handle* acceptor, const char* address = "127.0.0.1", bool reuseAddress = false)
{
    if (!Network::Acceptor::AddBinding(acceptor, address, 0, reuseAddress) || !Network::Acceptor::Start(acceptor))
        return 0;
    return Network::Acceptor::GetListeningPort(acceptor, address, 0);
}

// Starts the datagram link bound to a port the system picks: the port, or 0 when the
// start failed.
inline unsigned short StartDatagramOnAnyPort(Network::DatagramLink::_Handle* link)
{
    return Network::DatagramLink::StartOnAnyPort(link) ? Network::DatagramLink::GetLocalPort(link) : 0;
}

} // namespace Halvrin::Testing
