// What the pool and the socket layer, both inside libHalvrin.System.so, know of each
// other. The pool owns the workers and their epoll instances; the socket layer owns the
// socket records, does the transfers and hands finished operations to the pool.
#pragma once

#include <cstdint>

#include "engine/WorkNode.h"

namespace Halvrin::System::Engine {

class Pool;

// The readiness bits the socket layer is told about (a copy of epoll's, so that the
// socket layer's callers need no epoll header).
enum Readiness : unsigned int {
    Readable = 1u << 0,
    Writable = 1u << 1,
    Hangup = 1u << 2,
    Error = 1u << 3,
};

} // namespace Halvrin::System::Engine

namespace Halvrin::Platform::Sockets::Engine {

using Halvrin::System::Engine::Pool;
using Halvrin::System::Engine::WorkList;

// Binds a socket to a pool: registers its descriptor with the epoll instance of one of
// the pool's workers (edge-triggered, both directions, once) under the socket's handle
// as the token, and stores the completion function and the worker. False (with a WSA code) for an invalid handle or a
// socket already bound.
bool BindToPool(std::uintptr_t socket, Pool* pool, void (*completion)(unsigned int, unsigned int, void*));

// Runs the transfers that readiness allows on the socket named by `token` and appends
// every operation that finished to `finished`. A token whose socket was closed (or
// whose slot now holds another socket) is ignored.
void HandleReadiness(std::uint64_t token, unsigned int readiness, WorkList& finished);

// Takes the socket off its pool as the pool is destroyed: its descriptor leaves the
// epoll instance, its pending operations are appended to `cancelled` with 0 bytes,
// and later overlapped posts on it fail.
void DetachFromPool(std::uintptr_t socket, WorkList& cancelled);

} // namespace Halvrin::Platform::Sockets::Engine
