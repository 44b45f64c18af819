/*
 * Scans the option table in order; comparing lengths first keeps memcmp inside both strings, and a
 * miss leaves `found` untouched.
 */
#include "Frame/OptionTable.h"

#include <cstring>

namespace Halvrin::Network::Impl::TCP {

bool FindOption(const char* key, OptionEntry& found)
{
    const std::size_t length = std::strlen(key);
    for (const OptionEntry& entry : optionTable) {
        if (entry.key.size() == length && std::memcmp(entry.key.data(), key, length) == 0) {
            found = entry;
            return true;
        }
    }
    return false;
}

} // namespace Halvrin::Network::Impl::TCP
