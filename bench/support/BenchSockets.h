// Socket set-up shared by the benchmarks' raw, asio and libuv servers, the load
// generator and the servers on this library: IPv4 addresses, listeners, and ports that
// were free a moment ago. The calls underneath differ between systems and sit in
// SocketCalls.h, one per system (linux/, windows/).
#pragma once

#include <functional>
#include <string>

#include "SocketCalls.h"

namespace BenchSockets {

// `address` (dotted IPv4 text) and `port`; false when the text is no IPv4 address.
bool MakeAddress(const std::string& address, unsigned short port, sockaddr_in& out);

// A non-blocking TCP listener on 127.0.0.1 and `port` (0: the kernel picks one), with
// SO_REUSEPORT when asked so that one listener per thread can share a port (Linux
// only). NoSocket on failure (LastSocketError() tells why).
Socket OpenTcpListener(unsigned short port, bool reusePort);

// A non-blocking UDP socket bound to 127.0.0.1 and `port`, as above.
Socket OpenUdpSocket(unsigned short port, bool reusePort);

// The local port a socket is bound to (0 on failure).
unsigned short LocalPort(Socket socket);

void SetNoDelay(Socket socket);

// Which protocols a free port must be free for.
enum class PortUse { Tcp, Udp, Both };

// A port of `address` (dotted IPv4 text) that was free a moment ago, for servers that
// are told a port instead of asking for one: the probe socket is bound to port 0 and
// closed at once, never listened on. 0 on failure.
unsigned short FindFreePort(const std::string& address, PortUse use);

// Calls `start` with free ports of `address` until it takes one (another program may
// bind a probed port first), `attempts` times at most. The port it took, or 0.
unsigned short StartOnFreePort(
    const std::string& address, PortUse use, const std::function<bool(unsigned short port)>& start, int attempts = 20);

} // namespace BenchSockets
