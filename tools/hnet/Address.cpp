#include "Address.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "Arguments.h"
#include "BenchSockets.h"
#include "ErrorNames.h"

namespace Hnet {

std::string ResolveIPv4(const std::string& host)
{
    in_addr parsed {};
    if (inet_pton(AF_INET, host.c_str(), &parsed) == 1)
        return host;
    addrinfo hints {};
    hints.ai_family = AF_INET;
    addrinfo* found = nullptr;
    if (host.empty() || getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr)
        throw Failure("cannot find an IPv4 address for '" + host + "'");
    char text[INET_ADDRSTRLEN] = {};
    const auto* address = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
    inet_ntop(AF_INET, &address->sin_addr, text, sizeof(text));
    freeaddrinfo(found);
    return text;
}

HostPort ParseHostPort(const std::string& what, const std::string& text)
{
    const std::size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0)
        throw UsageError(what + " expects HOST:PORT, got '" + text + "'");
    HostPort result;
    result.port = ParsePort(what, text.substr(colon + 1), false);
    result.host = ResolveIPv4(text.substr(0, colon));
    return result;
}

HostPort ParseListenAddress(const std::string& what, const std::string& text)
{
    HostPort result;
    result.host = "0.0.0.0";
    const std::size_t colon = text.rfind(':');
    if (colon == std::string::npos) {
        result.port = ParsePort(what, text, true);
        return result;
    }
    result.port = ParsePort(what, text.substr(colon + 1), true);
    if (colon > 0)
        result.host = ResolveIPv4(text.substr(0, colon));
    return result;
}

unsigned short FindFreePort(const std::string& address, bool udp)
{
    const unsigned short port
        = BenchSockets::FindFreePort(address, udp ? BenchSockets::PortUse::Udp : BenchSockets::PortUse::Tcp);
    if (port == 0)
        throw Failure("cannot find a free port on " + address);
    return port;
}

} // namespace Hnet
