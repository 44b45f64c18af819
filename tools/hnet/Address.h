// Addresses on the command line: host names and dotted IPv4 text, HOST:PORT pairs,
// and free ports for servers asked to listen on port 0.
#pragma once

#include <string>

namespace Hnet {

struct HostPort {
    std::string host; // dotted IPv4 text
    unsigned short port = 0;
};

// Dotted IPv4 text for `host`: the text itself when it is one, otherwise the first
// IPv4 address the resolver gives. Failure when there is none.
std::string ResolveIPv4(const std::string& host);

// "HOST:PORT" with the host resolved; `what` names the argument in messages.
HostPort ParseHostPort(const std::string& what, const std::string& text);

// "[ADDRESS:]PORT": the address (resolved) defaults to 0.0.0.0; port 0 is allowed.
HostPort ParseListenAddress(const std::string& what, const std::string& text);

// A port on `address` that nothing uses right now, for TCP or UDP. A server binds it
// a moment later, so another program may take it first: callers retry on BindFailed.
unsigned short FindFreePort(const std::string& address, bool udp);

} // namespace Hnet
