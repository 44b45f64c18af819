// What a harness does when the library breaks a promise that no sanitizer sees (a
// wrong result, a wrong error code, a callback that never comes): it says what and
// where, then aborts, so that the fuzzer keeps the input that did it.
#pragma once

#include <cstdio>
#include <cstdlib>

#include "System/Diagnostics.h"

#define FUZZ_REQUIRE(condition, what)                                                                                  \
    do {                                                                                                               \
        if (!(condition)) {                                                                                            \
            std::fprintf(stderr, "%s:%d: %s (last error %u)\n", __FILE__, __LINE__, what,                              \
                ::Halvrin::System::Diagnostics::GetLastError());                                                       \
            std::abort();                                                                                              \
        }                                                                                                              \
    } while (false)

// The result of a call together with the last error it stored.
#define FUZZ_REQUIRE_CODE(condition, code, what)                                                                       \
    FUZZ_REQUIRE((condition) && ::Halvrin::System::Diagnostics::GetLastError() == (code), what)
