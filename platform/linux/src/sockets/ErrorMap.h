// Linux errno values in the home platform's WSAE... terms, and the layer's per-thread
// last error.
#pragma once

namespace Halvrin::Platform::Sockets::Engine {

// The WSA code for an errno value; WSAECONNRESET for ECONNREFUSED when `datagram`,
// as an unconnected datagram socket reports a port-unreachable answer at home.
int WsaErrorFromErrno(int error, bool datagram = false);

// Stores the code for the calling thread and returns SOCKET_ERROR, so a failing call
// can end with `return Fail(code);`.
int Fail(int wsaError);

// Fail(WsaErrorFromErrno(errno)).
int FailFromErrno(bool datagram = false);

void SetLastWsaError(int wsaError);

} // namespace Halvrin::Platform::Sockets::Engine
