// The one door between the socket calls of Halvrin.System on Windows and the pool's
// engine: which pool each socket is registered with (bound to). An overlapped post is
// counted on its socket's pool, a post on a socket bound to no pool fails, and a pool
// being destroyed finds the sockets still bound to it. The socket calls include this
// header and nothing else of the engine; the pool's own class stays out of their
// sight. Any thread may call these.
#pragma once

#include <vector>

#if !defined(WIN32_LEAN_AND_MEAN)
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>

namespace Halvrin::System::Engine {

class CompletionPool;

} // namespace Halvrin::System::Engine

namespace Halvrin::System::Engine::Bindings {

using SocketHandle = UINT_PTR;

// Records `socket` as bound to `pool`, which has just associated it with its port;
// an older record under the same number (of a socket closed behind the layer's back)
// is replaced. False when memory ran out: posts on the socket then fail.
bool Record(SocketHandle socket, CompletionPool* pool);

// Forgets `socket` (it is being closed, or could not be associated after all). True
// when it was bound, also to a pool destroyed since.
bool Remove(SocketHandle socket);

// The pool of `socket`, with one more operation counted on it; null (nothing counted)
// when the socket is bound to no pool or its pool is being destroyed.
CompletionPool* CountOperation(SocketHandle socket);

// An operation that CountOperation counted on `pool` whose post failed: no completion
// comes for it, so it is owed no longer.
void UncountOperation(CompletionPool* pool);

// The sockets bound to `pool`, which they leave: later posts on them fail.
std::vector<SocketHandle> DetachAll(CompletionPool* pool);

} // namespace Halvrin::System::Engine::Bindings
