// What the connector and the acceptor share as owners of TCP links: the tracker of
// sockets on their way through the pool, the completion task, the LinkOwner record
// that their links read, the registry of live links, and the opened, received and
// closed callbacks with the hooks through which links reach them.
//
// The hooks run on pool threads with the link's linkLock held and call the
// application's callbacks with no lock of the owner held. An owner registers a link
// before telling the program of it, so that a registry without memory for the entry
// throws before any callback, and a link never reported open is never reported closed.
#pragma once

#include <memory>

#include "Async/AsyncIOTaskHolder.h"
#include "Async/DispatchCompletion.h"
#include "Async/OperationTracker.h"
#include "Frame/Handles.h"
#include "TCP/LinkHandle.h"
#include "TCP/LinkOwner.h"
#include "TCP/LinkRef.h"
#include "TCP/LinkRegistry.h"
#include "TCP/LinkRegistryCallbacks.h"

namespace Halvrin::Network::Impl {
class IFilterChain;
}

namespace Halvrin::Network::Impl::TCP {

// `Handle` is the owner's exported handle type, `Callback` its link callback type.
template <class Handle, class Callback> class LinkOwnerBase {
public:
    // The registry of live links, for tests; it lives until the owner is gone.
    LinkRegistry& Registry() noexcept { return registry_; }
    // The sockets whose work is still under way on the pool, for tests.
    OperationTracker& Tracker() noexcept { return *tracker_; }

protected:
    // `handle` is the owner's own handle, given to every callback. `openedEx` is the
    // hook for links opened with a context, if the owner has such links; it is called
    // with this base as its user data.
    LinkOwnerBase(
        Handle* handle, ThreadPool::_Handle* pool, IFilterChain* filterChain, LinkOwner::HookEx openedEx = nullptr)
        : handle_(handle)
        , filterChain_(filterChain)
        , tracker_(std::make_unique<OperationTracker>())
        , ioTask_(std::make_unique<AsyncIOTaskHolder>(DispatchCompletion, pool))
        , linkOwner_(LinkOwner::For(this, pool, filterChain_, ioTask_.get(), HandleLinkOpened, openedEx,
              HandleLinkClosed, HandleLinkReceived))
    { }
    ~LinkOwnerBase() = default;
    LinkOwnerBase(const LinkOwnerBase&) = delete;
    LinkOwnerBase& operator=(const LinkOwnerBase&) = delete;

    // Closes every registered link, newest first, and waits until every socket handed
    // to the pool has finished its life as a link; links that register meanwhile are
    // closed by the registry. The owner's destructor calls it while the owner is still
    // whole, since the hooks run until it returns.
    void CloseLinksAndWait()
    {
        registry_.CloseAll(linkOwner_->pool);
        tracker_->Wait();
    }

    // The program's three link callbacks are all set.
    bool CallbacksSet() const noexcept { return onOpened_.IsSet() && onReceived_.IsSet() && onClosed_.IsSet(); }

    static LinkOwnerBase& Of(void* owner) noexcept { return *static_cast<LinkOwnerBase*>(owner); }

    Handle* const handle_;
    IFilterChain* const filterChain_;
    std::unique_ptr<OperationTracker> tracker_;
    std::unique_ptr<AsyncIOTaskHolder> ioTask_;
    std::unique_ptr<LinkOwner> linkOwner_;
    LinkRegistry registry_;
    CallbackRegistration<Callback> onOpened_;
    CallbackRegistration<Callback> onReceived_;
    CallbackRegistration<Callback> onClosed_;

private:
    static void HandleLinkOpened(LinkRef* link, void* owner)
    {
        if (owner == nullptr || link == nullptr)
            return;
        LinkOwnerBase& self = Of(owner);
        self.registry_.Register(link->Get());
        self.onOpened_.Call(self.handle_, ToHandle(link->Get()));
    }

    static void HandleLinkReceived(LinkRef* link, void* owner)
    {
        if (owner == nullptr || link == nullptr)
            return;
        LinkOwnerBase& self = Of(owner);
        self.onReceived_.Call(self.handle_, ToHandle(link->Get()));
    }

    static void HandleLinkClosed(LinkRef* link, void* owner)
    {
        if (owner == nullptr || link == nullptr)
            return;
        LinkOwnerBase& self = Of(owner);
        // Holds the link while the registry's reference goes and the program is told.
        const LinkRef held(*link);
        // A link that never registered (its opened event stopped in a filter) was never
        // reported open, so it is not reported closed either.
        if (!self.registry_.Unregister(held.Get()))
            return;
        self.onClosed_.Call(self.handle_, ToHandle(held.Get()));
    }
};

} // namespace Halvrin::Network::Impl::TCP
