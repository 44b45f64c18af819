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

// The open descriptors of the kinds the libraries make (sockets, and the epoll and
// event descriptors of pools), each as what it refers to; empty when the process
// cannot look. Files and pipes are left out: the sanitizers' symbolizer keeps pipes
// open from its first use on.
inline std::vector<std::string> OpenDescriptors()
{
    std::vector<std::string> open;
    std::error_code error;
    for (std::filesystem::directory_iterator entry("/proc/self/fd", error), end; !error && entry != end;
         entry.increment(error)) {
        std::error_code unreadable;
        const std::string target = std::filesystem::read_symlink(entry->path(), unreadable).string();
        if (!unreadable && (target.rfind("socket:", 0) == 0 || target.rfind("anon_inode:", 0) == 0))
            open.push_back(entry->path().filename().string() + " " + target);
    }
    return error ? std::vector<std::string>() : open;
}

// Checks after an input that no more descriptors are open than after the first one
// (which may have made what the libraries keep for the whole process).
inline void CheckNoDescriptorOutlivesInput()
{
    static bool first = true;
    static std::size_t baseline = 0;
    const std::vector<std::string> open = OpenDescriptors();
    if (first)
        baseline = open.size();
    first = false;
    if (open.size() > baseline) {
        for (const std::string& descriptor : open)
            std::fprintf(stderr, "open: %s\n", descriptor.c_str());
    }
    FUZZ_REQUIRE(open.size() <= baseline, "no socket outlives the input that made it");
}

} // namespace Halvrin::Fuzzing
