// Opens the descriptors that HALVRIN_TEST_PREOPEN_DESCRIPTORS asks for before the
// first test of the process runs, and keeps them open until the process ends. The
// kernel hands out the lowest free number, so with them in place every descriptor the
// library and the test make afterwards is numbered above them: a call that breaks on
// numbers from 1024 up (select and its fixed-size sets, say) then shows in every test.
#include "HighDescriptors.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

namespace Halvrin::Testing {

int PreopenedDescriptors()
{
    const char* text = std::getenv("HALVRIN_TEST_PREOPEN_DESCRIPTORS");
    if (text == nullptr)
        return 0;
    char* end = nullptr;
    const long count = std::strtol(text, &end, 10);
    return end != text && count > 0 && count < 1000000 ? static_cast<int>(count) : 0;
}

namespace {

// Room left above the preopened descriptors for what the tests open themselves.
constexpr rlim_t headroom = 4096;

class PreopenDescriptors : public ::testing::Environment {
public:
    void SetUp() override
    {
        // Once per process, also when the tests are repeated.
        const int count = PreopenedDescriptors();
        if (count == 0 || opened_)
            return;
        opened_ = true;
        rlimit limit {};
        ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
        const rlim_t wanted = static_cast<rlim_t>(count) + headroom;
        if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < wanted) {
            limit.rlim_cur = limit.rlim_max == RLIM_INFINITY || limit.rlim_max > wanted ? wanted : limit.rlim_max;
            ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
        }
        for (int i = 0; i < count; ++i) {
            // Close-on-exec: peer processes that the tests start do not inherit them.
            const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
            ASSERT_GE(fd, 0) << "descriptor " << i << " of the " << count
                             << " asked for by HALVRIN_TEST_PREOPEN_DESCRIPTORS could not be opened";
        }
    }

private:
    bool opened_ = false;
};

// Registered while the program starts, before main: GoogleTest sets environments up
// before the first test and owns the object.
[[maybe_unused]] ::testing::Environment* const registered = ::testing::AddGlobalTestEnvironment(new PreopenDescriptors);

} // namespace
} // namespace Halvrin::Testing
