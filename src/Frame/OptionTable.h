// The socket options that a TCP link's configuration sets and reads by key name.
// The table is built when the library is loaded, before its entry runs, and is
// read-only (and read without a lock) until it is destroyed after unloading.
#pragma once

#include "System/Imports.h"
#include "System/MPHeapAllocator.h"

namespace Halvrin::Network::Impl::TCP {

struct OptionEntry {
    MPHeapString key; // what programs pass, matched exactly
    int level; // the level given to setsockopt and getsockopt
    int option; // the option name given to setsockopt and getsockopt
};

inline constexpr unsigned int optionCount = 4;

// Defined next to the library's entry, so that it exists for the whole time the
// entry's attach and detach steps frame.
extern const OptionEntry optionTable[optionCount];

// Finds the entry whose key equals `key` (same length, same bytes; letter case
// counts) and copies it into `found`. `key` must end with a zero byte.
bool FindOption(const char* key, OptionEntry& found);

} // namespace Halvrin::Network::Impl::TCP
