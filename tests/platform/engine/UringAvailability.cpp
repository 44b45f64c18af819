// In a run with HALVRIN_ENGINE=uring, skips the program's tests, with a message saying
// why, when no pool can be made on io_uring here (a kernel without it,
// io_uring_disabled, a seccomp filter that refuses it, or a build without liburing):
// the program ends with SkippedExitCode before its first test, which ctest counts as
// skipped (SKIP_RETURN_CODE of the io_uring runs in tests/CMakeLists.txt).
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

#include "System/ThreadPool.h"

namespace Halvrin::Testing {
namespace {

class SkipWithoutUring : public ::testing::Environment {
public:
    void SetUp() override
    {
        const char* engine = std::getenv("HALVRIN_ENGINE");
        if (engine == nullptr || std::strcmp(engine, "uring") != 0)
            return;
        auto* pool = System::Threading::ThreadPool::CreateHandle(1);
        if (pool == nullptr) {
            std::fprintf(stderr, "HALVRIN_ENGINE=uring, but no pool can be made on io_uring here: tests skipped\n");
            std::fflush(nullptr);
            std::_Exit(SkippedExitCode);
        }
        System::Threading::ThreadPool::DestroyHandle(pool);
    }

    static constexpr int SkippedExitCode = 77;
};

[[maybe_unused]] ::testing::Environment* const registered = ::testing::AddGlobalTestEnvironment(new SkipWithoutUring);

} // namespace
} // namespace Halvrin::Testing
