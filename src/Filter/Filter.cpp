#include "Filter/Filter.h"

#include "Async/ScopedLock.h"
#include "Frame/LastError.h"
#include "TCP/LinkHandle.h"

namespace Halvrin::Network::Impl {

bool Filter::SetOnLinkOpened(const LinkHook& hook, void* userData)
{
    onLinkOpened_ = { hook, userData };
    SetLastError(ErrorCode::Success);
    return true;
}

bool Filter::SetOnLinkClosed(const LinkHook& hook, void* userData)
{
    onLinkClosed_ = { hook, userData };
    SetLastError(ErrorCode::Success);
    return true;
}

bool Filter::SetOnSend(const DataHook& hook, void* userData)
{
    onSend_ = { hook, userData };
    SetLastError(ErrorCode::Success);
    return true;
}

bool Filter::SetOnReceived(const DataHook& hook, void* userData)
{
    onReceived_ = { hook, userData };
    SetLastError(ErrorCode::Success);
    return true;
}

bool Filter::SetOnLinkClosing(const LinkHook& hook, void* userData)
{
    onLinkClosing_ = { hook, userData };
    SetLastError(ErrorCode::Success);
    return true;
}

template <class Hook, class... Values>
bool Filter::Run(Registration<Hook> hook, IFilter* neighbour, Network::Link::_Handle* link, Values... values)
{
    // The hook is called with the link locked; there is no link to lock here, and a
    // hook handed a null link could only pass the fault further down the line.
    if (link == nullptr) {
        SetLastError(ErrorCode::InvalidArgument);
        return false;
    }
    {
        // Re-entered when a hook passes its event on: the neighbour's hook runs nested,
        // on this thread, and locks the same link once more. An exception from the hook
        // releases the lock and goes on to whoever raised the event.
        ScopedLock<TCP::ILink> guard(*TCP::FromHandle(link));
        hook.function(AsHandle<Network::Filter::_Handle>(neighbour), link, values..., hook.userData);
    }
    // Whatever the hook and the filters beyond it stored, the event has been handled.
    SetLastError(ErrorCode::Success);
    return true;
}

bool Filter::DoOnLinkOpened(Network::Link::_Handle* link)
{
    const Registration<LinkHook> hook = onLinkOpened_;
    if (hook.function == nullptr) {
        // The opened event ends here; the link's owner never hears of it.
        SetLastError(ErrorCode::Success);
        return true;
    }
    return Run(hook, next_, link);
}

bool Filter::DoOnLinkClosed(Network::Link::_Handle* link)
{
    const Registration<LinkHook> hook = onLinkClosed_;
    if (hook.function != nullptr)
        return Run(hook, prev_, link);
    // A link completes its close, and leaves its owner's tracker, only when the closed
    // event reaches the end of the line: a filter with no say in closing must not keep
    // it there (its owner's destruction would wait for ever). The link already holds
    // its own lock while the event travels, so passing on needs none here.
    if (IFilter* const prev = prev_)
        return prev->DoOnLinkClosed(link);
    SetLastError(ErrorCode::Success);
    return true;
}

bool Filter::DoOnSend(Network::Link::_Handle* link, SmartHeap::_Block* block, unsigned int size)
{
    const Registration<DataHook> hook = onSend_;
    if (hook.function == nullptr) {
        // The data stops here. The event carried one use of the block, as it does into
        // a hook; with no hook to release it, the filter does, or every send stopped
        // here would keep its block for ever.
        SmartHeap::Free(block);
        SetLastError(ErrorCode::Success);
        return true;
    }
    return Run(hook, prev_, link, block, size);
}

bool Filter::DoOnReceived(Network::Link::_Handle* link, SmartHeap::_Block* block, unsigned int size)
{
    const Registration<DataHook> hook = onReceived_;
    if (hook.function == nullptr) {
        // As for a send: the event's use of the block ends with the event.
        SmartHeap::Free(block);
        SetLastError(ErrorCode::Success);
        return true;
    }
    return Run(hook, next_, link, block, size);
}

bool Filter::DoOnLinkClosing(Network::Link::_Handle* link)
{
    const Registration<LinkHook> hook = onLinkClosing_;
    if (hook.function != nullptr)
        return Run(hook, prev_, link);
    // Most filters have nothing to say before a close; the filters beyond one without
    // the hook (one nearer the socket may have a closing message) still hear of it.
    if (IFilter* const prev = prev_)
        return prev->DoOnLinkClosing(link);
    SetLastError(ErrorCode::Success);
    return true;
}

void Filter::SetPrev(IFilter* filter)
{
    prev_ = filter;
    SetLastError(ErrorCode::Success);
}

IFilter* Filter::GetPrev()
{
    SetLastError(ErrorCode::Success);
    return prev_;
}

void Filter::SetNext(IFilter* filter)
{
    next_ = filter;
    SetLastError(ErrorCode::Success);
}

IFilter* Filter::GetNext()
{
    SetLastError(ErrorCode::Success);
    return next_;
}

} // namespace Halvrin::Network::Impl
