// The exported Link functions: the handle check and the one operation.
#include "Frame/Wrapper.h"
#include "Network/Link.h"
#include "TCP/ILink.h"

namespace Halvrin::Network::Link {
namespace {

using Impl::TCP::ILink;

// Both endpoint getters below convert through this function, so local and remote endpoints leave
// the library as the same handle type.
Endpoint::_Handle* AsEndpointHandle(Impl::IEndpoint* endpoint)
{
    return Impl::AsHandle<Endpoint::_Handle>(endpoint);
}

} // namespace

// The link counts without touching the last error (the library takes and drops
// references on every message); the program's calls report Success here.
int AddRef(_Handle* link)
{
    return Impl::CallOnHandle(link, [](ILink& object) {
        const int count = object.AddRef();
        Impl::SetLastError(ErrorCode::Success);
        return count;
    });
}

int Release(_Handle* link)
{
    return Impl::CallOnHandle(link, [](ILink& object) {
        const int count = object.Release();
        Impl::SetLastError(ErrorCode::Success);
        return count;
    });
}

// A second call fails with NotStarted once the link is closing. The closed notification normally
// runs on a pool thread; when neither the pool nor the socket accepts it, it runs on the calling
// thread before this returns.
bool Close(_Handle* link)
{
    return Impl::CallOnHandle(link, [](ILink& object) { return object.Close(); });
}

Endpoint::_Handle* GetLocalEndpoint(_Handle* link)
{
    return Impl::CallOnHandle(link, [](ILink& object) { return AsEndpointHandle(object.GetLocalEndpoint()); });
}

Endpoint::_Handle* GetRemoteEndpoint(_Handle* link)
{
    return Impl::CallOnHandle(link, [](ILink& object) { return AsEndpointHandle(object.GetRemoteEndpoint()); });
}

bool Send(_Handle* link, const void* data, unsigned int size)
{
    return Impl::CallOnHandle(link, [&](ILink& object) { return object.Send(data, size); });
}

bool Send(_Handle* link, System::SmartHeap::_Block* const block)
{
    return Impl::CallOnHandle(link, [&](ILink& object) { return object.Send(block); });
}

bool Send(_Handle* link, System::SmartHeap::_Block* const block, unsigned int size)
{
    return Impl::CallOnHandle(link, [&](ILink& object) { return object.Send(block, size); });
}

bool Recv(_Handle* link, unsigned int size)
{
    return Impl::CallOnHandle(link, [&](ILink& object) { return object.Recv(size); });
}

// Replaces the pointer alone. A release function registered earlier stays, with its own user data:
// after SetData(a, f, u) and then SetData(b), f is still called with u.
bool SetData(_Handle* link, void* data)
{
    return Impl::CallOnHandle(link, [&](ILink& object) { return object.SetData(data); });
}

bool SetData(_Handle* link, void* data, ReleaseFunction const& release, void* userData)
{
    // The function is copied out of the caller's variable now; changing that variable
    // later changes nothing.
    const ReleaseFunction registered = release;
    return Impl::CallOnHandle(link, [&](ILink& object) { return object.SetData(data, registered, userData); });
}

// A null result with Success as the last error means that the stored pointer is null.
void* GetData(_Handle* link)
{
    return Impl::CallOnHandle(link, [](ILink& object) { return object.GetData(); });
}

// Registers no release function. A name already present fails with AlreadyExists and keeps its
// first value.
bool AddAttribute(_Handle* link, const char* name, void* value)
{
    return Impl::CallOnHandle(link, [&](ILink& object) { return object.AddAttribute(name, value); });
}

bool AddAttribute(_Handle* link, const char* name, void* value, ReleaseFunction const& release, void* userData)
{
    // Copied for the same reason as in SetData above.
    const ReleaseFunction registered = release;
    return Impl::CallOnHandle(
        link, [&](ILink& object) { return object.AddAttribute(name, value, registered, userData); });
}

// Erases the entry without calling its release function, so whatever the value points to remains
// the caller's to release.
bool RemoveAttribute(_Handle* link, const char* name)
{
    return Impl::CallOnHandle(link, [&](ILink& object) { return object.RemoveAttribute(name); });
}

// A null value pointer just tests whether the name exists. On failure *value is left unwritten.
bool FindAttribute(_Handle* link, const char* name, void** value)
{
    return Impl::CallOnHandle(link, [&](ILink& object) { return object.FindAttribute(name, value); });
}

System::Stream::_Handle* LockReadStream(_Handle* link)
{
    return Impl::CallOnHandle(link, [](ILink& object) { return object.LockReadStream()->stream; });
}

// Sends that other threads handed over while the link was locked may pass through the filters
// during this call; they leave the last error as it was.
bool UnlockReadStream(_Handle* link)
{
    return Impl::CallOnHandle(link, [](ILink& object) { return object.UnlockReadStream(); });
}

LinkConfig::_Handle* GetConfig(_Handle* link)
{
    return Impl::CallOnHandle(
        link, [](ILink& object) { return Impl::AsHandle<LinkConfig::_Handle>(object.GetConfig()); });
}

} // namespace Halvrin::Network::Link
