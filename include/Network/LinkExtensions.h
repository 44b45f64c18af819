// An extension of the Link family: what a program needs to know about the data it
// has queued on a TCP link, and the two halves of a TCP connection closed one at a
// time. It is not one of the library's original functions, and lives in a header of
// its own so that a program that uses it says so.
//
// Send only queues. GetQueuedBytes tells how much of that is still waiting, so that
// a server can stop reading from a peer that does not read what it is sent (and
// read again once the count has fallen); CloseWhenSent closes a link only after
// everything queued has been written, so that a program that sends a file and then
// closes does not cut off its tail.
//
// The peer's end of stream (it shut its sending side down, as `nc -N` and HTTP/1.0
// clients do) ends receiving, not sending: once every byte before it has been handed
// on, the link takes no more Sends and closes when everything queued until then has
// been written, as after CloseWhenSent, so a reply still queued reaches a peer that
// reads it late. A program that wants to go on sending after the peer's end opts in
// with KeepOpenAfterPeerEnds.
//
// Every function here may be called from any thread, also from inside the owner's
// callbacks and a filter's hooks for the link. They store a code of ErrorCode as the calling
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

// Half-closes the link: shuts its sending side down once everything queued has been
// written (at once when nothing is queued), so that the peer reads the end of the
// stream after the last byte, while the link goes on receiving. Every Send from then
// on is refused with false and NotStarted (what a filter passes on afterwards is
// dropped). The link closes, and the owner's closed callback follows, when the peer's
// end of stream is handed on as well (or at once, when it has been already), on Close,
// or when the connection fails. CloseWhenSent afterwards still asks for the full close
// once the queue is empty. True with Success; false with NotStarted when the link is
// already closing or closed, or its sending side has been ended before (ShutdownSend
// or CloseWhenSent).
HALVRIN_NETWORK_API bool ShutdownSend(_Handle* link);

// Opts the link in to (true) or out of (false) staying open after the peer's end of
// stream. Opted in, the end of stream closes nothing: once every byte before it has
// reached the read stream, the owner's received callback is called one more time with
// nothing new in the stream, HasPeerEnded gives true from then on, and the link stays
// open for sending until the program calls Close, CloseWhenSent or ShutdownSend (the
// last closes the link once the queue is empty, since both directions have ended
// then). Recv is refused with NotStarted once the end has been reached. Set it before
// the end can arrive: in the opened callback, or before the first Recv. Filters see
// no event for the end itself. True with Success; false with NotStarted on a closing
// or closed link.
HALVRIN_NETWORK_API bool KeepOpenAfterPeerEnds(_Handle* link, bool keepOpen);

// Why a link closed: still open, closed by the program (Close, also by a filter, or
// the owner's DestroyHandle), closed in order once both directions had ended and every
// queued byte had been written (CloseWhenSent, ShutdownSend with the peer's end, or the
// peer's end alone), or failed (a reset, a transfer that failed, no memory for what
// had arrived).
namespace CloseReason {
enum Type : unsigned int { Open = 0, ClosedByProgram = 1, Completed = 2, Failed = 3 };
} // namespace CloseReason

// Why the link closed, or Open while it is open; the first cause counts. Read it in
// the owner's closed callback to tell a reply written whole from a connection that
// broke before the end. Success with the reason.
HALVRIN_NETWORK_API unsigned int GetCloseReason(_Handle* link);

// Whether the peer's end of stream has been handed on: true once every byte the peer
// sent before its end has reached the read stream (with or without the opt-in), false
// before. Success with the answer, on a closing or closed link too.
HALVRIN_NETWORK_API bool HasPeerEnded(_Handle* link);

} // namespace Halvrin::Network::Link
