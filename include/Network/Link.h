// TCP links: one connected TCP connection each, made by a connector or an acceptor.
//
// A program never creates a link. It receives the link's handle in the callbacks of
// the connector or acceptor that made it; that owner keeps the link alive from its
// opened callback until its closed callback has returned. A program that keeps a
// handle longer takes its own reference with AddRef and gives it back with Release;
// the Release that gives back the last reference destroys the link, on the thread
// that calls it, and runs the release functions of its attributes and data there.
//
// Threads: every function may be called from any thread, also from inside the
// owner's callbacks for this link. The owner's opened, received and closed callbacks
// of one link run one at a time, on pool threads, with the link's delivery lock held;
// LockReadStream takes that same lock, so a program that holds the read stream delays
// the deliveries of this link (and runs no callback of it) until UnlockReadStream.
//
// Data travels in reference-counted blocks (Halvrin::System::SmartHeap). Send takes a
// use of its own and the caller keeps its block; received data is appended to the
// link's read stream, which the program reads between LockReadStream and
// UnlockReadStream. Nothing is framed: the bytes arrive as they were sent.
//
// Every function stores a code of ErrorCode as the calling thread's last error. A
// null handle gives InvalidHandle and false or null (-1 for AddRef and Release).
#pragma once

#include "Network/Export.h"
#include "Network/Types.h"

namespace Halvrin::System::SmartHeap {
struct _Block;
} // namespace Halvrin::System::SmartHeap

namespace Halvrin::System::Stream {
struct _Handle;
} // namespace Halvrin::System::Stream

namespace Halvrin::Network::Link {

// Called as release(link, userData) when the link is destroyed.
using ReleaseFunction = void (*)(_Handle* link, void* userData);

// Takes one more reference. The new count, with Success.
HALVRIN_NETWORK_API int AddRef(_Handle* link);

// Gives one reference back; the last one destroys the link before Release returns.
// The new count, with Success. The handle must not be used after its last reference.
HALVRIN_NETWORK_API int Release(_Handle* link);

// Shuts the connection down and closes it. Data that Send already wrote into the
// socket's buffer still leaves for the peer; data still waiting in the link's queue
// is dropped. The owner's closed callback follows on a pool thread. False with NotStarted when the
// link is already closing or closed (also when the peer closed it). After the peer's
// end of stream, while the link still writes what is queued to the peer, Close closes
// at once and drops the rest. On a link whose owner has a filter chain, Close first
// passes the closing event through the filters (Network/FilterExtensions.h), on the
// calling thread and with the link's delivery lock, as Send does, and then offers the
// whole queue to the socket without waiting, so that a closing message of a filter
// follows what was sent before it: what the socket's buffer takes at once still
// leaves, the rest is dropped. A thread that holds another link's delivery lock does
// not wait for that lock, and when it is busy the link closes without the event.
HALVRIN_NETWORK_API bool Close(_Handle* link);

// The local and remote ends, as found when the connection was made; they stay
// readable after Close. They belong to the link: never destroy them. Success.
HALVRIN_NETWORK_API Endpoint::_Handle* GetLocalEndpoint(_Handle* link);
HALVRIN_NETWORK_API Endpoint::_Handle* GetRemoteEndpoint(_Handle* link);

// Queues a copy of `size` bytes of `data`; the caller may reuse `data` at once.
// InvalidArgument for null data or a size of 0, OutOfMemory when no block for the
// copy can be had; otherwise true with Success. Data is sent in the order of the
// calls. A transmission failure is not reported here: it closes the link, and the
// owner's closed callback tells of it. On a closing or closed link the data is dropped
// and the result is still true. On a link whose owner has a filter chain, Send takes
// the link's delivery lock and runs the send hooks on the calling thread, so from
// another thread it waits while a callback of this link runs. A thread that holds
// another link's delivery lock (in a callback or hook of that link, or holding its
// read stream) does not wait, since that link may be sending back the other way: the
// send is handed to the thread holding this link's lock, whose send hooks run it,
// in the order of the calls, before that thread lets go; an exception from a hook then
// does not reach the caller.
HALVRIN_NETWORK_API bool Send(_Handle* link, const void* data, unsigned int size);

// Queues the whole block: the link takes a use of its own and the caller keeps (and
// frees) its block, whose contents must not change afterwards. InvalidArgument for a
// null or empty block; otherwise as above.
HALVRIN_NETWORK_API bool Send(_Handle* link, System::SmartHeap::_Block* const block);

// Queues the first `size` bytes of the block. InvalidArgument for a null block, a
// size of 0 or a size beyond the block's; otherwise as above.
HALVRIN_NETWORK_API bool Send(_Handle* link, System::SmartHeap::_Block* const block, unsigned int size);

// Asks for up to `size` more bytes. Any number of receives may be outstanding; the
// data is appended to the read stream in the order of the calls, and the owner's
// received callback follows each append. NotStarted on a closing link, OutOfMemory
// when no block of that size can be had, Failed when the receive cannot be posted
// (the link then closes). A receive of size 0 is posted and closes the link when it
// completes. Nothing is received without a receive posted, and the peer's close is
// seen only by one: keep one outstanding, typically reposted from the received callback.
// The peer's end of stream (an orderly shutdown of its sending side) ends receiving:
// the link then closes once what is queued to the peer has been written, so that a
// peer that half-closes and reads late still gets its reply; NotStarted from then on.
// A reset or a failed receive closes the link at once. Network/LinkExtensions.h keeps
// a link open for sending after the peer's end.
HALVRIN_NETWORK_API bool Recv(_Handle* link, unsigned int size);

// Stores one data pointer for the program; the release function set before (if any)
// stays. Always true with Success. Not locked: SetData and GetData of one link from
// two threads at once are not synchronised.
HALVRIN_NETWORK_API bool SetData(_Handle* link, void* data);

// Stores the data pointer and replaces the release function, which the link calls
// as release(link, userData) when it is destroyed (a function replaced before is
// never called). A null function switches it off. Always true with Success.
HALVRIN_NETWORK_API bool SetData(_Handle* link, void* data, ReleaseFunction const& release, void* userData);

// The data pointer last stored (null at first). Success.
HALVRIN_NETWORK_API void* GetData(_Handle* link);

// Adds a named value. Names are copied and compared byte by byte; the empty name is
// a name. InvalidArgument for a null name, AlreadyExists when the name is present
// (the entry stays as it was).
HALVRIN_NETWORK_API bool AddAttribute(_Handle* link, const char* name, void* value);

// The same with a release function, called as release(link, userData) when the link
// is destroyed: the attributes' functions in ascending name order, then the data's.
// Removing an attribute or refusing it never calls its function.
HALVRIN_NETWORK_API bool AddAttribute(
    _Handle* link, const char* name, void* value, ReleaseFunction const& release, void* userData);

// Removes a named value without calling its release function. InvalidArgument for a
// null name, NotFound when it is not present.
HALVRIN_NETWORK_API bool RemoveAttribute(_Handle* link, const char* name);

// Stores the named value in `*value` (when `value` is not null). InvalidArgument for
// a null name, NotFound (and `*value` untouched) when it is not present.
HALVRIN_NETWORK_API bool FindAttribute(_Handle* link, const char* name, void** value);

// Holds the link's read stream for the calling thread and returns it; read and
// consume it with the stream functions of Halvrin::System, then call
// UnlockReadStream on the same thread, once for every LockReadStream. Deliveries to
// this link wait meanwhile. From inside a callback of the same link it does not
// block; from another thread it waits while a callback of this link runs. Success.
HALVRIN_NETWORK_API System::Stream::_Handle* LockReadStream(_Handle* link);

// Lets go of the read stream held by LockReadStream on this thread. Call it only to
// match a LockReadStream of the same thread: an unmatched call is not detected and
// its effect is undefined. Always true with Success.
HALVRIN_NETWORK_API bool UnlockReadStream(_Handle* link);

// The link's socket options. It belongs to the link: never destroy it. Once the link
// has closed its socket, every option call on it fails with SocketOptionFailed.
// Success.
HALVRIN_NETWORK_API LinkConfig::_Handle* GetConfig(_Handle* link);

} // namespace Halvrin::Network::Link
