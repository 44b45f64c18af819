// An extension of the Link family: what a program needs to know about the data it
// has queued on a TCP link. It is not one of the library's original functions, and
// lives in a header of its own so that a program that uses it says so.
//
// Send only queues. GetQueuedBytes tells how much of that is still waiting, so that
// a server can stop reading from a peer that does not read what it is sent (and
// read again once the count has fallen); CloseWhenSent closes a link only after
// everything queued has been written, so that a program that sends a file and then
// closes does not cut off its tail.
//
// Both may be called from any thread, also from inside the owner's callbacks and a
// filter's hooks for the link. They store a code of ErrorCode as the calling
// thread's last error; a null handle gives InvalidHandle and 0 or false.
#pragma once

#include "Network/Export.h"
#include "Network/Types.h"

namespace Halvrin::Network::Link {

// The bytes handed to Send that the link has not yet written into the socket,
// counting the unwritten rest of a send that the socket took only in part. On a
// link with filters it counts what the filters passed on. A byte counts as written
// once the socket layer has reported it taken, which may be a moment after it was
// copied into the socket's buffer. Success with the count; 0 with NotStarted once
// the link is closing or closed (what was still queued is then never written).
HALVRIN_NETWORK_API unsigned long long GetQueuedBytes(_Handle* link);

// Closes the link once everything queued has been written: at once (as Close does)
// when nothing is queued, otherwise from the pool thread that sees the last queued
// byte written; the owner's closed callback follows as after Close. Every Send from
// then on is refused with false and NotStarted, and nothing more is queued (what a
// filter passes on afterwards is dropped). Close called meanwhile still closes at
// once and drops the rest; a peer that closes first, or a failed send, ends the link
// as usual. True with Success; false with NotStarted when the link is already
// closing or closed, or CloseWhenSent was called on it before.
HALVRIN_NETWORK_API bool CloseWhenSent(_Handle* link);

} // namespace Halvrin::Network::Link
