#include "TCP/LinkRegistry.h"

#include "TCP/LinkRef.h"

namespace Halvrin::Network::Impl::TCP {
namespace {

// The registry's lock for writing, given back on every way out.
class WriteGuard {
public:
    explicit WriteGuard(Threading::RWCriticalSection& lock)
        : lock_(lock)
    {
        lock_.WriteLock();
    }
    ~WriteGuard()
    {
        if (locked_)
            lock_.WriteUnlock();
    }
    WriteGuard(const WriteGuard&) = delete;
    WriteGuard& operator=(const WriteGuard&) = delete;

    void Lock()
    {
        lock_.WriteLock();
        locked_ = true;
    }
    void Unlock()
    {
        locked_ = false;
        lock_.WriteUnlock();
    }

private:
    Threading::RWCriticalSection& lock_;
    bool locked_ = true;
};

// The pool's wake-ups held back while links are closed in a row, let go every so many
// links, so that its workers wake once per stretch rather than once per link and still
// close the links while the rest are being asked to.
class WakesHeldInStretches {
public:
    explicit WakesHeldInStretches(ThreadPool::_Handle* pool)
        : pool_(pool)
    {
        ThreadPool::HoldWakes(pool_);
    }
    ~WakesHeldInStretches() { ThreadPool::ReleaseWakes(pool_); }
    WakesHeldInStretches(const WakesHeldInStretches&) = delete;
    WakesHeldInStretches& operator=(const WakesHeldInStretches&) = delete;

    void Next()
    {
        if (++count_ % LinksPerStretch != 0)
            return;
        ThreadPool::ReleaseWakes(pool_);
        ThreadPool::HoldWakes(pool_);
    }

private:
    static constexpr unsigned int LinksPerStretch = 64;
    ThreadPool::_Handle* const pool_;
    unsigned int count_ = 0;
};

} // namespace

LinkRegistry::~LinkRegistry()
{
    ILink* link = oldest_;
    oldest_ = newest_ = nullptr;
    count_ = 0;
    while (link != nullptr) {
        ILink* const newer = link->registryHook_.newer;
        link->registryHook_ = {};
        link->Release();
        link = newer;
    }
}

void LinkRegistry::Register(ILink* link)
{
    bool closeNow = false;
    {
        WriteGuard guard(lock_);
        ILink::RegistryHook& hook = link->registryHook_;
        // Already registered: the opened hook runs once per link, so this is never
        // reached; keep the one place that there is.
        if (hook.registry != nullptr)
            return;
        link->AddRef();
        hook.registry = this;
        hook.older = newest_;
        hook.newer = nullptr;
        if (newest_ != nullptr)
            newest_->registryHook_.newer = link;
        else
            oldest_ = link;
        newest_ = link;
        ++count_;
        closeNow = shuttingDown_;
    }
    // The caller holds its own reference for the duration of the hook, so the link
    // stays alive here even if its closed hook has already unregistered it.
    if (closeNow)
        link->Close();
}

void LinkRegistry::Unlink(ILink* link) noexcept
{
    ILink::RegistryHook& hook = link->registryHook_;
    if (hook.older != nullptr)
        hook.older->registryHook_.newer = hook.newer;
    else
        oldest_ = hook.newer;
    if (hook.newer != nullptr)
        hook.newer->registryHook_.older = hook.older;
    else
        newest_ = hook.older;
    hook = {};
    --count_;
}

bool LinkRegistry::Unregister(ILink* link)
{
    {
        WriteGuard guard(lock_);
        if (link->registryHook_.registry != this)
            return false;
        if (link == closeNext_)
            closeNext_ = link->registryHook_.older;
        Unlink(link);
    }
    // The registry's reference goes back outside the lock: should it be the last one,
    // the link's destruction must not run under the registry's lock.
    link->Release();
    return true;
}

void LinkRegistry::CloseAll(ThreadPool::_Handle* pool)
{
    WriteGuard guard(lock_);
    // Set whether or not a link is registered now: a socket already on its way
    // through the pool becomes a link later, and it must be closed too, or the
    // owner's wait for it would never end.
    shuttingDown_ = true;
    closeNext_ = newest_;
    WakesHeldInStretches wakes(pool);
    while (closeNext_ != nullptr) {
        LinkRef link(closeNext_);
        closeNext_ = closeNext_->registryHook_.older;
        guard.Unlock();
        // Already closing is answered with NotStarted; that link is on its way out.
        link->Close();
        link.Reset();
        wakes.Next();
        guard.Lock();
    }
}

std::size_t LinkRegistry::Count()
{
    lock_.ReadLock();
    const std::size_t count = count_;
    lock_.ReadUnlock();
    return count;
}

bool LinkRegistry::IsShuttingDown()
{
    lock_.ReadLock();
    const bool shuttingDown = shuttingDown_;
    lock_.ReadUnlock();
    return shuttingDown;
}

} // namespace Halvrin::Network::Impl::TCP
