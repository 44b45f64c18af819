// Loopback ports for tests that bind by number. The acceptor and the datagram link
// report no port of their own, so a test asks the system for one through a probe
// socket bound to 127.0.0.1 port 0 and closed again at once. Declared without the
// socket layer's names, so that tests that use the system's own socket headers can
// include it too.
#pragma once

namespace Halvrin::Testing {

// A TCP (or, with `datagram`, UDP) port of 127.0.0.1 that was free a moment ago: the
// probe is never listened on or connected, so nothing of it lingers. 0 when no probe
// socket can be made or bound.
unsigned short FreeLoopbackPort(bool datagram = false);

} // namespace Halvrin::Testing
