// The exported DatagramLink functions: the handle check and the one operation.
#include "DatagramLink/Link.h"
#include "Frame/HandleLifetime.h"
#include "Frame/Wrapper.h"
#include "Network/DatagramLink.h"

namespace Halvrin::Network::DatagramLink {

using Impl::DatagramLink::ILink;

_Handle* CreateHandle(System::Threading::ThreadPool::_Handle* pool)
{
    return Impl::CreateHandle<_Handle, Impl::DatagramLink::Link>(pool);
}

void DestroyHandle(_Handle* link)
{
    // Not the plain deleting destructor of the other families: a link may be
    // destroyed from within its own received callback, and then ends only once the
    // callback has returned.
    if (link != nullptr)
        Impl::AsInterface(link)->Destroy();
    Impl::SetLastError(ErrorCode::Success);
}

bool Start(_Handle* link, unsigned short port)
{
    return Impl::CallOnHandle(link, [&](ILink& object) { return object.Start(port); });
}

bool Stop(_Handle* link)
{
    return Impl::CallOnHandle(link, [](ILink& object) { return object.Stop(); });
}

bool Send(_Handle* link, Endpoint::_Handle* const endpoint, const void* data, unsigned int size)
{
    return Impl::CallOnHandle(link, [&](ILink& object) { return object.Send(endpoint, data, size); });
}

bool Send(_Handle* link, Endpoint::_Handle* const endpoint, System::SmartHeap::_Block* const block)
{
    return Impl::CallOnHandle(link, [&](ILink& object) { return object.Send(endpoint, block); });
}

bool Send(_Handle* link, Endpoint::_Handle* const endpoint, System::SmartHeap::_Block* const block, unsigned int size)
{
    return Impl::CallOnHandle(link, [&](ILink& object) { return object.Send(endpoint, block, size); });
}

bool Recv(_Handle* link, unsigned int size)
{
    return Impl::CallOnHandle(link, [&](ILink& object) { return object.Recv(size); });
}

LinkConfig::_Handle* GetConfig(_Handle* link)
{
    return Impl::CallOnHandle(link, [](ILink& object) { return object.GetConfig(); });
}

bool SetOnReceived(_Handle* link,
    void (*const& callback)(_Handle*, Endpoint::_Handle* const, System::SmartHeap::_Block*, unsigned int, void*),
    void* userData)
{
    // The pointer is copied here; the operation keeps the copy, not the caller's variable.
    const ReceivedCallback copy = callback;
    return Impl::CallOnHandle(link, [&](ILink& object) {
        object.SetOnReceived(copy, userData);
        return true;
    });
}

} // namespace Halvrin::Network::DatagramLink
