// The exported functions of the pool: the epoll engine's pool, made with the socket
// layer's events.
#include <cstdint>
#include <new>

#include "System/MPHeap.h"
#include "System/ThreadPool.h"
#include "TestSwitchState.h"
#include "engine/epoll/Pool.h"
#include "sockets/PoolBinding.h"

namespace Halvrin::System::Threading::ThreadPool {
namespace {

using Engine::Pool;
using Engine::WorkNode;

Pool* PoolOf(_Handle* handle)
{
    return reinterpret_cast<Pool*>(handle);
}

// A queued work item: its own node, since the context it carries is the caller's.
struct WorkItem {
    WorkNode node; // first, so the node's address is the item's
    void (*function)(unsigned int, unsigned int, void*);
    unsigned int a;
    unsigned int b;
    void* context;
};

void RunWorkItem(WorkNode* node)
{
    auto* item = reinterpret_cast<WorkItem*>(node);
    auto function = item->function;
    const unsigned int a = item->a;
    const unsigned int b = item->b;
    void* context = item->context;
    MPHeap::Free(nullptr, item);
    function(a, b, context);
}

} // namespace

_Handle* CreateHandle(unsigned int threadCount)
{
    try {
        return reinterpret_cast<_Handle*>(new Pool(threadCount, Platform::Sockets::Engine::PoolEvents));
    } catch (...) {
        return nullptr;
    }
}

void DestroyHandle(_Handle* pool)
{
    Pool::Destroy(PoolOf(pool));
}

bool QueueWorkItem(
    _Handle* pool, void (*const& fn)(unsigned int, unsigned int, void*), unsigned int a, unsigned int b, void* context)
{
    if (pool == nullptr || fn == nullptr)
        return false;
    if (Testing::Internal::ConsumeWorkItemRefusal())
        return false;
    // Items come from the small-object heap: its caches make the allocation on one
    // thread and the free on another cheap.
    void* memory = MPHeap::Alloc(nullptr, sizeof(WorkItem));
    if (memory == nullptr)
        return false;
    auto* item = new (memory) WorkItem { { nullptr, &RunWorkItem }, fn, a, b, context };
    if (!PoolOf(pool)->Submit(&item->node)) {
        MPHeap::Free(nullptr, item);
        return false;
    }
    return true;
}

bool BindCompletionCallback(_Handle* pool, void* socket, void (*const& fn)(unsigned int, unsigned int, void*))
{
    if (pool == nullptr || fn == nullptr || !PoolOf(pool)->Accepting())
        return false;
    return Platform::Sockets::Engine::BindToPool(reinterpret_cast<std::uintptr_t>(socket), *PoolOf(pool), fn);
}

unsigned int GetThreadCount(_Handle* pool)
{
    return pool == nullptr ? 0 : PoolOf(pool)->ThreadCount();
}

bool IsPoolThread(_Handle* pool)
{
    return pool != nullptr && PoolOf(pool)->IsWorkerThread();
}

} // namespace Halvrin::System::Threading::ThreadPool
