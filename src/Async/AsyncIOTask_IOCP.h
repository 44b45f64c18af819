// The completion I/O task on the pool of Halvrin.System: sockets are bound to the
// pool's completion engine and completions come back through one function.
#pragma once

#include "Async/IAsyncIOTask.h"

namespace Halvrin::Network::Impl {

class AsyncIOTask_IOCP final : public IAsyncIOTask {
public:
    AsyncIOTask_IOCP(ThreadPool::_Handle* pool, ThreadPool::Callback completion) noexcept
        : pool_(pool)
        , completion_(completion)
    { }

    bool Bind(Sockets::SOCKET socket) override;
    bool BindToThread(Sockets::SOCKET socket, unsigned int thread) override;
    bool Unbind(Sockets::SOCKET socket) override;
    bool RecvFrom(Sockets::SOCKET socket, Sockets::_OVERLAPPED* overlapped, Sockets::sockaddr* from, int* fromLength,
        void* buffer, unsigned int length) override;
    bool Recv(Sockets::SOCKET socket, Sockets::_OVERLAPPED* overlapped, void* buffer, unsigned int length) override;
    bool RecvWhenReadable(Sockets::SOCKET socket, Sockets::_OVERLAPPED* overlapped, unsigned int length,
        const Sockets::RecvBufferSource* source) override;
    bool RecvReserved(Sockets::SOCKET socket, void* reserved) override;
    bool SendTo(Sockets::SOCKET socket, Sockets::_OVERLAPPED* overlapped, const Sockets::sockaddr* to, int toLength,
        const void* buffer, unsigned int length) override;
    bool Send(
        Sockets::SOCKET socket, Sockets::_OVERLAPPED* overlapped, const void* buffer, unsigned int length) override;
    bool SendReserved(Sockets::SOCKET socket, void* reserved) override;

private:
    ThreadPool::_Handle* const pool_;
    const ThreadPool::Callback completion_;
};

} // namespace Halvrin::Network::Impl
