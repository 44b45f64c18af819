// The exported functions of the pool, on Windows.
#include "System/ThreadPool.h"
#include "TestSwitchState.h"
#include "engine/CompletionPool.h"
#include "engine/Registration.h"

namespace Halvrin::System::Threading::ThreadPool {
namespace {

using Engine::CompletionPool;

CompletionPool* PoolOf(_Handle* handle)
{
    return reinterpret_cast<CompletionPool*>(handle);
}

} // namespace

_Handle* CreateHandle(unsigned int threadCount)
{
    try {
        return reinterpret_cast<_Handle*>(new CompletionPool(threadCount));
    } catch (...) {
        return nullptr;
    }
}

void DestroyHandle(_Handle* pool)
{
    CompletionPool::Destroy(PoolOf(pool));
}

bool QueueWorkItem(
    _Handle* pool, void (*const& fn)(unsigned int, unsigned int, void*), unsigned int a, unsigned int b, void* context)
{
    if (pool == nullptr || fn == nullptr)
        return false;
    if (Testing::Internal::ConsumeWorkItemRefusal())
        return false;
    return PoolOf(pool)->QueueWork(fn, a, b, context);
}

bool BindCompletionCallback(_Handle* pool, void* socket, void (*const& fn)(unsigned int, unsigned int, void*))
{
    if (pool == nullptr || fn == nullptr || !PoolOf(pool)->Accepting())
        return false;
    const auto handle = reinterpret_cast<Engine::Bindings::SocketHandle>(socket);
    if (handle == INVALID_SOCKET) {
        ::WSASetLastError(WSAENOTSOCK);
        return false;
    }
    // The system knows whether the handle is associated with a port already: a socket
    // is bound once, whichever pool it went to. Once it is associated, it is recorded,
    // replacing what a socket closed without Sockets::closesocket may have left under
    // the same number.
    if (!PoolOf(pool)->Associate(reinterpret_cast<HANDLE>(handle), fn)) {
        ::WSASetLastError(::GetLastError() == ERROR_INVALID_HANDLE ? WSAENOTSOCK : WSAEINVAL);
        return false;
    }
    if (!Engine::Bindings::Record(handle, PoolOf(pool))) {
        ::WSASetLastError(WSAENOBUFS);
        return false;
    }
    return true;
}

bool BindCompletionCallbackToThread(
    _Handle* pool, void* socket, unsigned int, void (*const& fn)(unsigned int, unsigned int, void*))
{
    // The pool's threads all wait on one completion port: a socket belongs to no one
    // thread of them.
    return BindCompletionCallback(pool, socket, fn);
}

unsigned int GetThreadCount(_Handle* pool)
{
    return pool == nullptr ? 0 : PoolOf(pool)->ThreadCount();
}

bool IsPoolThread(_Handle* pool)
{
    return pool != nullptr && PoolOf(pool)->IsWorkerThread();
}

// The completion port wakes the workers itself.
void HoldWakes(_Handle*) { }

void ReleaseWakes(_Handle*) { }

} // namespace Halvrin::System::Threading::ThreadPool
