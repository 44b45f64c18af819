// Attaching sockets to the pool's completion mechanism and posting overlapped
// receives and sends on them.
//
// Every operation that takes a socket refuses INVALID_SOCKET first (InvalidSocket,
// false), then each null pointer in argument order (InvalidArgument, false). A length
// of 0 is never refused. A post that returns true belongs to the pool: its completion
// arrives later on a pool thread, even when the call finished at once, and the caller
// must not touch the record again. A post that returns false (Unexpected) never
// completes and its record is still the caller's.
//
// Implementations keep no mutable state, so any thread may call them at any time.
#pragma once

#include "System/Imports.h"

namespace Halvrin::Network::Impl {

class IAsyncIOTask {
public:
    virtual ~IAsyncIOTask() = default;

    // Binds the socket to the pool's completion function; the pool's result, no code
    // of its own.
    virtual bool Bind(Sockets::SOCKET socket) = 0;
    // Binds as Bind does, to the pool's thread `thread` modulo its thread count where
    // the pool has threads of their own for sockets (see ThreadPool.h).
    virtual bool BindToThread(Sockets::SOCKET socket, unsigned int thread) = 0;
    // Nothing to undo: the socket stays attached until it is closed. Success, true.
    virtual bool Unbind(Sockets::SOCKET socket) = 0;

    // `from` and `fromLength` receive the sender's address when the datagram arrives;
    // they, like the buffer, must live until the completion.
    virtual bool RecvFrom(Sockets::SOCKET socket, Sockets::_OVERLAPPED* overlapped, Sockets::sockaddr* from,
        int* fromLength, void* buffer, unsigned int length)
        = 0;
    virtual bool Recv(Sockets::SOCKET socket, Sockets::_OVERLAPPED* overlapped, void* buffer, unsigned int length) = 0;
    // A stream receive whose buffer comes from `source` once there is data to read
    // (where the system allows; otherwise at once). No buffer at the post stores
    // OutOfMemory and returns false: nothing was posted.
    virtual bool RecvWhenReadable(Sockets::SOCKET socket, Sockets::_OVERLAPPED* overlapped, unsigned int length,
        const Sockets::RecvBufferSource* source)
        = 0;
    // Posts nothing; true without storing a code.
    virtual bool RecvReserved(Sockets::SOCKET socket, void* reserved) = 0;

    virtual bool SendTo(Sockets::SOCKET socket, Sockets::_OVERLAPPED* overlapped, const Sockets::sockaddr* to,
        int toLength, const void* buffer, unsigned int length)
        = 0;
    virtual bool Send(Sockets::SOCKET socket, Sockets::_OVERLAPPED* overlapped, const void* buffer, unsigned int length)
        = 0;
    // Posts nothing; Success, true.
    virtual bool SendReserved(Sockets::SOCKET socket, void* reserved) = 0;

protected:
    IAsyncIOTask() = default;
    IAsyncIOTask(const IAsyncIOTask&) = delete;
    IAsyncIOTask& operator=(const IAsyncIOTask&) = delete;
};

} // namespace Halvrin::Network::Impl
