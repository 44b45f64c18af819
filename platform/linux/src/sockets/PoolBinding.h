// How the socket layer meets a pool: binding a socket to one, for the exported
// BindCompletionCallback, and the events that a pool is made with, which reach the
// socket records from the pool's threads.
#pragma once

#include <cstdint>

#include "engine/Registration.h"
#include "sockets/SocketRecord.h"

namespace Halvrin::Platform::Sockets::Engine {

// Binds a socket to a pool: registers its descriptor with the poller of worker
// `worker` (see Register) under the socket's handle as the token, and stores the
// completion function. False (with a WSA code) for an invalid handle, a socket already
// bound, or a poller that refuses it.
bool BindToPool(std::uintptr_t socket, System::Engine::Pool& pool,
    void (*completion)(unsigned int, unsigned int, void*), unsigned int worker = System::Engine::AnyWorker);

// The events: the readiness of a socket (Overlapped.cpp) and its detachment from
// a pool that is being destroyed (Lifetime.cpp).
void HandleReadiness(std::uint64_t token, unsigned int readiness, System::Engine::WorkList& finished);
void DetachFromPool(std::uint64_t token, System::Engine::WorkList& cancelled);
// The report of a transfer the engine carried out (Overlapped.cpp).
void HandleTransfer(void* tag, int result, const char* pooled, bool moreWaiting, System::Engine::WorkList& finished);
extern const System::Engine::SocketEvents PoolEvents;

// Runs the transfers of a stream socket just shut down both ways, which no readiness
// will announce any more (none of them can wait now), and completes them through the
// pool (Overlapped.cpp). Called with the record locked.
void FinishAfterShutdown(SocketRecord& record);

// Writes the datagram sends that wait to be written together (see Overlapped.cpp),
// before a close or a detachment cancels what is left, and appends those finished to
// `finished`. Called with the record locked.
void WriteHeldSends(SocketRecord& record, System::Engine::WorkList& finished);

} // namespace Halvrin::Platform::Sockets::Engine
