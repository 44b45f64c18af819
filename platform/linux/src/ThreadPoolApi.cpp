// The exported functions of the pool: the engine's pool, made with the socket layer's
// events on the engine that HALVRIN_ENGINE names.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <system_error>

#include "System/MPHeap.h"
#include "System/ThreadPool.h"
#include "TestSwitchState.h"
#include "engine/Pool.h"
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
    // A pool that cannot run on the engine asked for is not made: running on another
    // one would hide from the program what it asked for.
    Engine::EngineKind engine = Engine::EngineKind::Epoll;
    if (!Engine::RequestedEngine(engine)) {
        std::fprintf(stderr, "Halvrin.System: HALVRIN_ENGINE=%s is neither epoll nor uring; no pool made\n",
            std::getenv("HALVRIN_ENGINE"));
        return nullptr;
    }
    try {
        return reinterpret_cast<_Handle*>(new Pool(threadCount, Platform::Sockets::Engine::PoolEvents, engine));
    } catch (const std::system_error& error) {
        if (engine == Engine::EngineKind::Uring)
            std::fprintf(stderr,
                "Halvrin.System: HALVRIN_ENGINE=uring, but io_uring is not available here (%s); no pool made\n",
                error.what());
        return nullptr;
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

bool BindCompletionCallbackToThread(
    _Handle* pool, void* socket, unsigned int thread, void (*const& fn)(unsigned int, unsigned int, void*))
{
    if (pool == nullptr || fn == nullptr || !PoolOf(pool)->Accepting())
        return false;
    return Platform::Sockets::Engine::BindToPool(
        reinterpret_cast<std::uintptr_t>(socket), *PoolOf(pool), fn, thread % PoolOf(pool)->ThreadCount());
}

unsigned int GetThreadCount(_Handle* pool)
{
    return pool == nullptr ? 0 : PoolOf(pool)->ThreadCount();
}

bool IsPoolThread(_Handle* pool)
{
    return pool != nullptr && PoolOf(pool)->IsWorkerThread();
}

void HoldWakes(_Handle* pool)
{
    if (pool != nullptr)
        PoolOf(pool)->HoldWakes();
}

void ReleaseWakes(_Handle* pool)
{
    if (pool != nullptr)
        PoolOf(pool)->ReleaseWakes();
}

} // namespace Halvrin::System::Threading::ThreadPool
