// The server side of the TCP service: one listening task per binding accepts
// connections, and the pool turns each accepted socket into a link of this acceptor.
//
// Threads: Start, Stop and the binding operations run on application threads and
// serialise on bindingsLock, which the listening threads never take. The hooks run on
// pool threads with the link's linkLock held and call the application's callbacks with
// no lock of the acceptor held. The destructor runs on the application thread that
// destroys the handle and blocks until the listening has ended and every link of the
// acceptor has finished.
#pragma once

#include <memory>

#include "System/MPHeapAllocator.h"
#include "TCP/AcceptorBindingRef.h"
#include "TCP/IAcceptor.h"
#include "TCP/LinkOwnerBase.h"

namespace Halvrin::Network::Impl {
class IFilterChain;
}

namespace Halvrin::Network::Impl::TCP {

class Acceptor final : public IAcceptor, public LinkOwnerBase<Network::Acceptor::_Handle, IAcceptor::LinkCallback> {
public:
    // Throws (after storing InvalidHandle) when `pool` is null; `filterChain` may be
    // null and is not owned. Both must outlive the acceptor.
    Acceptor(ThreadPool::_Handle* pool, IFilterChain* filterChain);

    // Ends every binding's listening, closes every registered link, newest first, and
    // waits until every accepted socket has finished its life as a link. Every
    // registered link has been reported through OnClosed when it returns.
    ~Acceptor() override;

    bool Start() override;
    bool Stop() override;
    bool AddBinding(const char* address, unsigned short port, bool reuseAddress) override;
    bool RemoveBinding(const char* address, unsigned short port) override;
    bool ClearBindings() override;

    bool SetOnAccepted(const LinkCallback& callback, void* userData) override;
    bool SetOnReceived(const LinkCallback& callback, void* userData) override;
    bool SetOnClosed(const LinkCallback& callback, void* userData) override;

    // Whether the binding with that address text and port has its listening socket open.
    bool IsListening(const char* address, unsigned short port);

private:
    using Bindings = MPHeapVector<BindingRef>;

    // The binding with that address text and port, or the end. Under bindingsLock.
    Bindings::iterator FindBinding(const char* address, unsigned short port);
    // Ends the listening of every binding. Under bindingsLock.
    void StopAll();

    Threading::CriticalSection bindingsLock_ { 4000 };
    Bindings bindings_; // in the order added
    // Set under bindingsLock when the destructor begins. The OnClosed callbacks that
    // the destructor brings about may still call Start; it then listens no more, since
    // nothing would end that listening before the acceptor is gone.
    bool destroying_ = false;
};

} // namespace Halvrin::Network::Impl::TCP
