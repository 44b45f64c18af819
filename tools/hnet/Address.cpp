/*
 * Turns command-line address text into dotted IPv4 hosts and checked ports, reporting malformed
 * text as UsageError and failed lookups or probes as Failure.
 */
#include "Address.h"

#include "Arguments.h"
#include "ErrorNames.h"
#include "HostPlatform.h"

namespace Hnet {

std::string ResolveIPv4(const std::string& host)
{
    const std::string found = LookUpIPv4(host);
    if (found.empty())
        throw Failure("cannot find an IPv4 address for '" + host + "'");
    return found;
}

HostPort ParseHostPort(const std::string& what, const std::string& text)
{
    const std::size_t colon = text.rfind(':');
    // A colon in first place means an empty host, which is refused here but accepted by
    // ParseListenAddress.
    if (colon == std::string::npos || colon == 0)
        throw UsageError(what + " expects HOST:PORT, got '" + text + "'");
    HostPort result;
    // The port is checked first, so a bad one is reported without a host lookup.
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
    const unsigned short port = ProbeFreePort(address, udp);
    // The probe reports failure as port 0, which becomes an exception here.
    if (port == 0)
        throw Failure("cannot find a free port on " + address);
    return port;
}

} // namespace Hnet
