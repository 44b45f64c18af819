#include "Frame/LinkConfigExtensionKeys.h"

#include <climits>
#include <cstring>

#include "System/Imports.h"

namespace Halvrin::Network::Impl::TCP {
namespace {

// The home platform's TCP option numbers (IPPROTO_TCP level). Its retransmission
// bound counts whole seconds.
constexpr int kTcpKeepIdle = 3;
constexpr int kTcpMaxRetransmitSeconds = 5;
constexpr int kTcpKeepCount = 16;
constexpr int kTcpKeepInterval = 17;

// Constant data: no heap string, so the table exists before the library's entry
// runs and needs no destruction.
constexpr ExtensionKey extensionKeys[] = {
    { "KeepAliveIdle", Sockets::IPPROTO_TCP, kTcpKeepIdle, 1 },
    { "KeepAliveInterval", Sockets::IPPROTO_TCP, kTcpKeepInterval, 1 },
    { "KeepAliveCount", Sockets::IPPROTO_TCP, kTcpKeepCount, 1 },
    { "UserTimeout", Sockets::IPPROTO_TCP, kTcpMaxRetransmitSeconds, 1000 },
};

} // namespace

const ExtensionKey* FindExtensionKey(const char* key)
{
    const std::size_t length = std::strlen(key);
    for (const ExtensionKey& entry : extensionKeys) {
        if (entry.key.size() == length && std::memcmp(entry.key.data(), key, length) == 0)
            return &entry;
    }
    return nullptr;
}

int ToOptionValue(const ExtensionKey& entry, int value)
{
    if (entry.unitsPerOptionUnit == 1 || value <= 0)
        return value; // negative values are the socket's to refuse
    return value / entry.unitsPerOptionUnit + (value % entry.unitsPerOptionUnit != 0 ? 1 : 0);
}

int FromOptionValue(const ExtensionKey& entry, int value)
{
    if (entry.unitsPerOptionUnit == 1)
        return value;
    if (value > INT_MAX / entry.unitsPerOptionUnit)
        return INT_MAX;
    if (value < INT_MIN / entry.unitsPerOptionUnit)
        return INT_MIN;
    return value * entry.unitsPerOptionUnit;
}

} // namespace Halvrin::Network::Impl::TCP
