/*
 * Starts an acceptor or a datagram link and returns the port it got. Both functions run the same
 * loop: choose a port, try to start, and after a failed bind choose again while attempts remain.
 * Other start errors are thrown at once.
 */
#include "Listening.h"

#include "Address.h"
#include "ErrorNames.h"
#include "Network/Acceptor.h"
#include "Network/DatagramLink.h"
#include "System/Diagnostics.h"

namespace Hnet {
namespace {

namespace Network = Halvrin::Network;

// Tries a free port this often before giving up: each try loses only to another
// program binding the same port within a moment.
constexpr int FreePortAttempts = 8;

std::string Where(const std::string& address, unsigned short port)
{
    return address + ":" + std::to_string(port);
}

} // namespace

unsigned short StartAcceptor(Network::Acceptor::_Handle* acceptor, const std::string& address, unsigned short port)
{
    // A fixed port gets one try, since another would only repeat the same port; port 0 gets up to
    // 8.
    const int attempts = port == 0 ? FreePortAttempts : 1;
    for (int attempt = 1;; ++attempt) {
        const unsigned short chosen = port != 0 ? port : FindFreePort(address, false);
        // Drops the binding of the previous try, which would otherwise stay beside the new one.
        Network::Acceptor::ClearBindings(acceptor);
        if (!Network::Acceptor::AddBinding(acceptor, address.c_str(), chosen, true))
            throw LibraryFailure("cannot add the binding " + Where(address, chosen));
        if (Network::Acceptor::Start(acceptor))
            return chosen;
        const unsigned int error = Halvrin::System::Diagnostics::GetLastError();
        if (error != Network::ErrorCode::BindFailed || attempt >= attempts)
            throw Failure("cannot listen on " + Where(address, chosen) + ": " + ErrorName(error));
    }
}

unsigned short StartDatagramLink(Network::DatagramLink::_Handle* link, unsigned short port)
{
    const int attempts = port == 0 ? FreePortAttempts : 1;
    for (int attempt = 1;; ++attempt) {
        const unsigned short chosen = port != 0 ? port : FindFreePort("0.0.0.0", true);
        if (Network::DatagramLink::Start(link, chosen))
            return chosen;
        // Read straight after the failed start, before another call can replace it.
        const unsigned int error = Halvrin::System::Diagnostics::GetLastError();
        if (error != Network::ErrorCode::BindFailed || attempt >= attempts)
            throw Failure("cannot listen on UDP port " + std::to_string(chosen) + ": " + ErrorName(error));
    }
}

} // namespace Hnet
