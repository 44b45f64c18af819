// The exported Endpoint functions. Besides the handle, the three getters check their
// own output arguments and store or copy what the operation returns.
#include <cstring>

#include "Frame/Endpoint.h"
#include "Frame/HandleLifetime.h"
#include "Frame/Wrapper.h"
#include "Network/Endpoint.h"

namespace Halvrin::Network::Endpoint {

_Handle* CreateHandle(const char* address, unsigned short port, IP::Version::Type version)
{
    return Impl::CreateHandle<_Handle, Impl::Endpoint>(address, port, version);
}

_Handle* CreateHandle(_Handle* source)
{
    // The source is dereferenced below, so null has to be stopped here. It counts as a bad
    // argument, since no operation runs on it as a handle.
    if (source == nullptr) {
        Impl::SetLastError(ErrorCode::InvalidArgument);
        return nullptr;
    }
    return Impl::CreateHandle<_Handle, Impl::Endpoint>(*Impl::AsInterface(source));
}

void DestroyHandle(_Handle* endpoint)
{
    Impl::DestroyHandle(endpoint);
}

bool GetIPAddress(_Handle* endpoint, char* buffer, unsigned int size)
{
    if (endpoint == nullptr) {
        Impl::SetLastError(ErrorCode::InvalidHandle);
        return false;
    }
    // A size of 0 is refused as well because the failure path below writes buffer[0].
    if (buffer == nullptr || size == 0) {
        Impl::SetLastError(ErrorCode::InvalidArgument);
        return false;
    }
    const char* text = Impl::AsInterface(endpoint)->GetIPAddress();
    const std::size_t needed = text != nullptr ? std::strlen(text) + 1 : 0;
    // A short buffer gets an empty string, never a cut address, and Failed replaces the Success
    // that the getter stored.
    if (text == nullptr || needed > size) {
        buffer[0] = '\0';
        Impl::SetLastError(ErrorCode::Failed);
        return false;
    }
    // The copy includes the terminator, and the last error is still the getter's Success.
    std::memcpy(buffer, text, needed);
    return true;
}

bool GetPort(_Handle* endpoint, unsigned short* port)
{
    if (endpoint == nullptr) {
        Impl::SetLastError(ErrorCode::InvalidHandle);
        return false;
    }
    if (port == nullptr) {
        Impl::SetLastError(ErrorCode::InvalidArgument);
        return false;
    }
    *port = Impl::AsInterface(endpoint)->GetPort();
    return true;
}

bool GetVersion(_Handle* endpoint, IP::Version::Type* version)
{
    if (endpoint == nullptr) {
        Impl::SetLastError(ErrorCode::InvalidHandle);
        return false;
    }
    if (version == nullptr) {
        Impl::SetLastError(ErrorCode::InvalidArgument);
        return false;
    }
    *version = Impl::AsInterface(endpoint)->GetVersion();
    // True says that a version was stored. For a family that is neither IPv4 nor IPv6 that version
    // is Unspecified, and the last error is Unexpected.
    return true;
}

} // namespace Halvrin::Network::Endpoint
