// The descriptors the process has open, so that a harness can tell that a socket
// outlived the input that made it: LeakSanitizer sees memory only.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "support/Require.h"

namespace Halvrin::Fuzzing {

// What each open descriptor refers to ("socket:[…]", "anon_inode:[eventpoll]", …);
// empty when the process cannot look.
inline std::vector<std::string> OpenDescriptors()
{
    std::vector<std::string> open;
    std::error_code error;
    for (std::filesystem::directory_iterator entry("/proc/self/fd", error), end; !error && entry != end;
         entry.increment(error)) {
        std::error_code unreadable;
        const std::filesystem::path target = std::filesystem::read_symlink(entry->path(), unreadable);
        open.push_back(entry->path().filename().string() + " " + (unreadable ? std::string("?") : target.string()));
    }
    return error ? std::vector<std::string>() : open;
}

// Checks after an input that no more descriptors are open than after the first one
// (which may have made what the libraries keep for the whole process).
inline void CheckNoDescriptorOutlivesInput()
{
    static std::size_t baseline = 0;
    const std::vector<std::string> open = OpenDescriptors();
    if (open.empty())
        return;
    if (baseline == 0)
        baseline = open.size();
    if (open.size() > baseline) {
        for (const std::string& descriptor : open)
            std::fprintf(stderr, "open: %s\n", descriptor.c_str());
    }
    FUZZ_REQUIRE(open.size() <= baseline, "no socket outlives the input that made it");
}

} // namespace Halvrin::Fuzzing
