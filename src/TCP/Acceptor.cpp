#include "TCP/Acceptor.h"

#include <cstring>

#include "Async/DispatchCompletion.h"
#include "Async/ScopedLock.h"
#include "Frame/LastError.h"
#include "TCP/LinkHandle.h"

namespace Halvrin::Network::Impl::TCP {
namespace { } // namespace

Acceptor::Acceptor(ThreadPool::_Handle* pool, IFilterChain* filterChain)
    // Accepted links never carry a connect context: no opened-ex hook.
    : LinkOwnerBase(AsHandle<Network::Acceptor::_Handle>(this), pool, filterChain)
{ }

Acceptor::~Acceptor()
{
    // No socket is accepted after this; the ones already accepted are either links
    // now, which the registry closes, or still on their way through the pool, and the
    // registry closes them as they register.
    {
        ScopedLock guard(bindingsLock_);
        destroying_ = true;
    }
    ClearBindings();
    CloseLinksAndWait();
}

Acceptor::Bindings::iterator Acceptor::FindBinding(const char* address, unsigned short port)
{
    const std::size_t length = std::strlen(address);
    for (auto binding = bindings_.begin(); binding != bindings_.end(); ++binding) {
        const MPHeapString& text = (*binding)->GetAddress();
        if ((*binding)->GetPort() == port && text.size() == length && std::memcmp(text.data(), address, length) == 0)
            return binding;
    }
    return bindings_.end();
}

void Acceptor::StopAll()
{
    for (BindingRef& binding : bindings_)
        binding->StopListening();
}

bool Acceptor::Start()
{
    ScopedLock guard(bindingsLock_);
    // Stopped before any check, so that a Start that fails leaves nothing listening.
    StopAll();
    if (destroying_) {
        // A callback that runs while the acceptor is destroyed.
        SetLastError(ErrorCode::Failed);
        return false;
    }
    if (!CallbacksSet()) {
        SetLastError(ErrorCode::NotReady);
        return false;
    }
    if (bindings_.empty()) {
        SetLastError(ErrorCode::NoBinding);
        return false;
    }
    for (BindingRef& binding : bindings_) {
        if (!binding->StartListening()) {
            StopAll();
            SetLastError(ErrorCode::BindFailed);
            return false;
        }
    }
    SetLastError(ErrorCode::Success);
    return true;
}

bool Acceptor::Stop()
{
    ScopedLock guard(bindingsLock_);
    StopAll();
    SetLastError(ErrorCode::Success);
    return true;
}

bool Acceptor::AddBinding(const char* address, unsigned short port, bool reuseAddress)
{
    address = AddressOrAny(address);
    ScopedLock guard(bindingsLock_);
    if (FindBinding(address, port) != bindings_.end()) {
        SetLastError(ErrorCode::AlreadyExists);
        return false;
    }
    // Out of memory for the task, its count or the entry throws on with nothing kept:
    // the reference destroys the task it could not be stored with.
    BindingRef binding(new AcceptorTask(address, port, reuseAddress, tracker_.get(), linkOwner_.get()));
    bindings_.push_back(binding);
    SetLastError(ErrorCode::Success);
    return true;
}

bool Acceptor::RemoveBinding(const char* address, unsigned short port)
{
    address = AddressOrAny(address);
    ScopedLock guard(bindingsLock_);
    const auto binding = FindBinding(address, port);
    if (binding == bindings_.end()) {
        SetLastError(ErrorCode::NotFound);
        return false;
    }
    // Dropping the only reference destroys the task: its socket is closed and its
    // thread has ended when erase returns.
    bindings_.erase(binding);
    SetLastError(ErrorCode::Success);
    return true;
}

bool Acceptor::ClearBindings()
{
    ScopedLock guard(bindingsLock_);
    // The first added goes first, as each task is destroyed with its reference.
    for (BindingRef& binding : bindings_)
        binding.Reset();
    bindings_.clear();
    SetLastError(ErrorCode::Success);
    return true;
}

bool Acceptor::IsListening(const char* address, unsigned short port)
{
    address = AddressOrAny(address);
    ScopedLock guard(bindingsLock_);
    const auto binding = FindBinding(address, port);
    return binding != bindings_.end() && (*binding)->IsListening();
}

bool Acceptor::SetOnAccepted(const LinkCallback& callback, void* userData)
{
    onOpened_.Store(callback, userData);
    SetLastError(ErrorCode::Success);
    return true;
}

bool Acceptor::SetOnReceived(const LinkCallback& callback, void* userData)
{
    onReceived_.Store(callback, userData);
    SetLastError(ErrorCode::Success);
    return true;
}

bool Acceptor::SetOnClosed(const LinkCallback& callback, void* userData)
{
    onClosed_.Store(callback, userData);
    SetLastError(ErrorCode::Success);
    return true;
}

} // namespace Halvrin::Network::Impl::TCP
