// The datagram part of fuzz_interface: two datagram links of the session's pool,
// started on loopback ports (or left to the system), stopped, destroyed and made
// again, sending datagrams of sizes from the input to each other (or to themselves,
// or to a port where nothing listens) through the three Send forms, with receives of
// any size. A datagram sent to a link that has a receive posted must arrive whole, or
// cut to the receive's size, exactly once.
#pragma once

#include "interface/Session.h"
#include "support/InputReader.h"

namespace Halvrin::Fuzzing {

// Runs one datagram step chosen by the input.
void RunDatagramStep(Session& session, InputReader& input);

// Destroys the datagram link of `end` (nothing when there is none).
void DestroyDatagramLink(Session& session, DatagramEnd& end);

} // namespace Halvrin::Fuzzing
