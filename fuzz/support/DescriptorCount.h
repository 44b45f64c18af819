// The number of descriptors the process has open, so that a harness can tell that a
// socket outlived the input that made it: LeakSanitizer sees memory only.
#pragma once

#include <filesystem>
#include <system_error>

#include "support/Require.h"

namespace Halvrin::Fuzzing {

inline long OpenDescriptors()
{
    std::error_code error;
    long count = 0;
    for (std::filesystem::directory_iterator entry("/proc/self/fd", error), end; !error && entry != end;
         entry.increment(error))
        ++count;
    return error ? -1 : count;
}

// Checks after an input that no more descriptors are open than after the first one
// (which may have made what the libraries keep for the whole process).
inline void CheckNoDescriptorOutlivesInput()
{
    static long baseline = -1;
    const long open = OpenDescriptors();
    if (open < 0)
        return;
    if (baseline < 0)
        baseline = open;
    FUZZ_REQUIRE(open <= baseline, "no socket outlives the input that made it");
}

} // namespace Halvrin::Fuzzing
