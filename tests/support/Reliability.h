// Knobs and figures of the reliability tests (soak, ordering, faults, hostile peers,
// races). Continuous integration runs each of them short. Two variables make them
// longer without rebuilding:
//   HALVRIN_RELIABILITY_SECONDS=N  time-bounded tests run for N seconds each
//   HALVRIN_RELIABILITY_FULL=1     counted tests run at their full size
// Each test prints the figures it measured on lines that start with "[figure]", and
// records them as test properties, so scripts/reliability can collect them.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <utility>

namespace Halvrin::Testing::Reliability {

// How long a time-bounded test runs: `ciDefault` unless HALVRIN_RELIABILITY_SECONDS
// asks for more (or less).
inline std::chrono::seconds Duration(std::chrono::seconds ciDefault)
{
    if (const char* text = std::getenv("HALVRIN_RELIABILITY_SECONDS")) {
        char* end = nullptr;
        const long seconds = std::strtol(text, &end, 10);
        if (end != text && seconds > 0)
            return std::chrono::seconds(seconds);
    }
    return ciDefault;
}

// Whether the counted tests run at full size.
inline bool Full()
{
    const char* text = std::getenv("HALVRIN_RELIABILITY_FULL");
    return text != nullptr && text[0] != '\0' && text[0] != '0';
}

// `full` when HALVRIN_RELIABILITY_FULL is set, `ci` otherwise.
template <typename T>
T Count(T ci, T full)
{
    return Full() ? full : ci;
}

// Prints one line of figures, "[figure] <what>: key=value key=value", and records
// each value as a property of the running test.
inline void Figure(const std::string& what, std::initializer_list<std::pair<const char*, long long>> values)
{
    std::string line = "[figure] " + what + ":";
    for (const auto& [key, value] : values) {
        line += " ";
        line += key;
        line += "=";
        line += std::to_string(value);
        ::testing::Test::RecordProperty(key, std::to_string(value));
    }
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

} // namespace Halvrin::Testing::Reliability
