// Loopback ports where nothing listens, for tests that need one before anything is
// bound: a connect that must be refused, datagrams that nobody receives, a fixed
// port read back. Servers start on port 0 instead (PortZero.h). A probe socket bound
// to 127.0.0.1 port 0 is closed again at once. Declared without the socket layer's
// names, so that tests that use the system's own socket headers can include it too.
#pragma once

namespace Halvrin::Testing {

// A TCP (or, with `datagram`, UDP) port of 127.0.0.1 that was free a moment ago: the
// probe is never listened on or connected, so nothing of it lingers. 0 when no probe
// socket can be made or bound.
unsigned short FreeLoopbackPort(bool datagram = false);

} // namespace Halvrin::Testing
