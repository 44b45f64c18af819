// Extensions of the DatagramLink family: a link that is bound to a free port from its
// start, the local port of a link, read back, a link that spreads its one port over a
// group of sockets, and the receive and send buffer sizes of a link's sockets. They are not among the library's
// original functions, and live in a header of their own so that a program that uses them says so.
//
// Start with port 0 leaves the socket unbound until its first send, which suits a
// client but not a server that must receive first. StartOnAnyPort binds the socket at
// once to a port the system picks, and GetLocalPort tells which, so that a server can
// start on a free port and hand that port to its peers, instead of guessing one that
// may be taken.
//
// Socket groups. A link has one socket, which one pool thread serves: every datagram
// of the link is received and sent there. SetSocketGroup gives a link several sockets
// on its one port, each served by a pool thread of its own, and the system spreads the
// arriving datagrams over them by their senders' addresses; a link that echoes or
// answers then works on as many threads as it has sockets. Everything else stays as
// for one socket: every datagram leaves from the link's one local port and every
// receive delivers at most one datagram; datagrams of one sender arrive on one socket
// while the group stays the same.
//
// Two things to know before opting in:
//  - A socket of the group with no receive posted holds the datagrams that the system
//    hands to it until a receive comes; they are not given to another socket. A
//    program that uses a group must keep at least as many receives posted as the group
//    has sockets. Recv places each receive on the socket with the fewest pending; a
//    Recv made in a received callback stays on the socket that delivered, on the
//    callback's thread, unless another socket has no receive at all, which then gets
//    it. So with enough receives posted every socket has one.
//  - On Linux the sockets share the port with SO_REUSEPORT, which also lets any other
//    socket of the same user (of any process with the same effective user id) that
//    asks for it join the port and take a share of the datagrams sent to it.
//    Use a group only where the port's other users are trusted.
//
// On Windows, which has no such sharing, SetSocketGroup succeeds and the link keeps
// one socket.
//
// All may be called from any thread, also from the link's received callback, as
// Start may. They store a code of ErrorCode as the calling thread's last error; a
// null handle gives InvalidHandle and false or 0.
#pragma once

#include "Network/Export.h"
#include "Network/Types.h"

namespace Halvrin::Network::DatagramLink {

// Opens the link's socket as Start does, and binds it to 0.0.0.0 and a port the
// system picks, without address reuse. The results of Start: AlreadyStarted when
// started; InvalidSocket, SocketOptionFailed (a buffer size of SetSocketBuffers
// refused), BindFailed, or Failed when the socket cannot be attached to the pool or
// while a Stop or DestroyHandle waits for the link's operations (each leaves the link
// stopped).
HALVRIN_NETWORK_API bool StartOnAnyPort(_Handle* link);

// The local port of the link's socket: the port given to Start, the one the system
// picked for StartOnAnyPort, or, after Start with port 0, the one the system gave the
// socket at its first send. Success with the port; 0 with NotStarted when the link is
// stopped; 0 with NotFound when the socket has no port yet (started with port 0 and
// nothing sent).
HALVRIN_NETWORK_API unsigned short GetLocalPort(_Handle* link);

// How many sockets the link opens on its one port at its next Start: 1 (the default:
// one socket), `sockets`, or with 0 one for each thread of the link's pool. A group of
// more than one socket is bound at once by every start, also by Start with port 0 (to
// a port the system picks, as StartOnAnyPort does), each socket with address and port
// reuse, and its sockets go to distinct pool threads while there are enough of them.
// Success; InvalidArgument for more than 64 sockets; AlreadyStarted while the link is
// started (stop it first: the group of a running link stays as it is). A start that
// fails for one socket of the group closes those opened before it and leaves the link
// stopped, with that socket's code as Start describes.
HALVRIN_NETWORK_API bool SetSocketGroup(_Handle* link, unsigned int sockets);

// The receive and send buffer sizes, in bytes, that every socket of the link asks the
// system for (SO_RCVBUF and SO_SNDBUF) at each start, before it binds; 0 keeps the
// system's default for that direction (the default for both). A server that many
// peers send to at once needs a larger receive buffer than the default (about 208 KiB
// on Linux): a socket whose buffer is full drops the datagrams that arrive.
//
// A size is a request. Linux caps it at net.core.rmem_max (receive) and
// net.core.wmem_max (send), and keeps twice what it takes, for its own bookkeeping, so
// that getsockopt reads back up to twice the size asked; Windows keeps the size as
// given.
//
// The sizes apply from the next start on and stay for every later one, until set
// again. Success; InvalidArgument for a size above 2,147,483,647 (the largest the
// systems take); AlreadyStarted while the link is started (stop it first: the sockets
// of a running link keep the sizes they started with). A start whose system refuses a
// size closes the sockets it opened and leaves the link stopped with
// SocketOptionFailed.
HALVRIN_NETWORK_API bool SetSocketBuffers(_Handle* link, unsigned int receiveBytes, unsigned int sendBytes);

} // namespace Halvrin::Network::DatagramLink
