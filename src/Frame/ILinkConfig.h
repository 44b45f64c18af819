// The interface behind a LinkConfig handle: socket options of one TCP link by key.
#pragma once

#include "Frame/Handles.h"
#include "Network/Types.h"

namespace Halvrin::Network::Impl {

class ILinkConfig {
public:
    virtual ~ILinkConfig() = default;

    // Each returns true with Success, or false with InvalidArgument (null key, null
    // out), NotFound (unknown key) or SocketOptionFailed, checked in that order.
    virtual bool SetValue(const char* key, int value) = 0;
    virtual bool SetValue(const char* key, bool value) = 0;
    virtual bool GetValue(const char* key, int* value) = 0;
    virtual bool GetValue(const char* key, bool* value) = 0;

protected:
    ILinkConfig() = default;
    ILinkConfig(const ILinkConfig&) = delete;
    ILinkConfig& operator=(const ILinkConfig&) = delete;
};

template <> struct InterfaceOf<Network::LinkConfig::_Handle> {
    using Type = ILinkConfig;
};

} // namespace Halvrin::Network::Impl
