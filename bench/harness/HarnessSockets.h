// Socket set-up shared by the harness's raw, asio and libuv servers and its load
// generator. Everything listens or connects on 127.0.0.1.
#pragma once

namespace HarnessSockets {

// A non-blocking TCP listener on 127.0.0.1 and `port` (0: the kernel picks one), with
// SO_REUSEPORT when asked so that one listener per thread can share a port. -1 on failure
// (errno tells why).
int OpenTcpListener(unsigned short port, bool reusePort);

// A non-blocking UDP socket bound to 127.0.0.1 and `port`, as above.
int OpenUdpSocket(unsigned short port, bool reusePort);

// The local port a socket is bound to (0 on failure).
unsigned short LocalPort(int fd);

// A port that was free for both TCP and UDP on 127.0.0.1 a moment ago, for servers that
// are told a port instead of asking for one; the caller retries when it got taken. 0 on
// failure.
unsigned short ProbeFreePort();

void SetNoDelay(int fd);

} // namespace HarnessSockets
