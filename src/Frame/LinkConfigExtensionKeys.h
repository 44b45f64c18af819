// The keys of the link configuration's dead-peer extension
// (Network/LinkConfigExtensions.h): TCP options with the option numbers of the home
// platform's socket interface, which the socket layer gives their meaning.
#pragma once

#include <string_view>

namespace Halvrin::Network::Impl::TCP {

struct ExtensionKey {
    std::string_view key; // what programs pass, matched exactly
    int level; // the level given to setsockopt and getsockopt
    int option; // the option name given to setsockopt and getsockopt
    // How many of the key's units make one of the option's: 1000 for a key in
    // milliseconds over an option in seconds (rounded up when set), 1 otherwise.
    int unitsPerOptionUnit;
};

// The entry whose key equals `key` (same length, same bytes), or null. `key` must end
// with a zero byte.
const ExtensionKey* FindExtensionKey(const char* key);

// The value handed to the socket for `value` in the key's units, and back.
int ToOptionValue(const ExtensionKey& entry, int value);
int FromOptionValue(const ExtensionKey& entry, int value);

} // namespace Halvrin::Network::Impl::TCP
