// The engine a pool runs on: HALVRIN_ENGINE picks epoll or io_uring when the pool is
// made, and a pool that cannot have the engine asked for is not made, without a crash,
// whatever refused it. Which engine a pool got is read from the kernel's names of the
// descriptors it opened, not from the library's word.
#include <dirent.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <optional>
#include <ostream>
#include <string>

#include "EngineFixture.h"

namespace Halvrin::Testing {
namespace {

// Descriptors of the process whose link names `kind` ("[eventpoll]", "[io_uring]").
int OpenDescriptorsOf(const char* kind)
{
    int count = 0;
    DIR* directory = opendir("/proc/self/fd");
    if (directory == nullptr)
        return -1;
    while (dirent* entry = readdir(directory)) {
        char target[256] = {};
        const std::string path = std::string("/proc/self/fd/") + entry->d_name;
        const ssize_t length = readlink(path.c_str(), target, sizeof(target) - 1);
        if (length > 0 && std::string(target, static_cast<std::size_t>(length)).find(kind) != std::string::npos)
            ++count;
    }
    closedir(directory);
    return count;
}

bool KernelOffersUring()
{
    // A raw call, so that the answer does not depend on the library under test.
    struct {
        unsigned int words[30];
    } params = {};
    const long fd = syscall(__NR_io_uring_setup, 4, &params);
    if (fd < 0)
        return false;
    close(static_cast<int>(fd));
    return true;
}

// Sets HALVRIN_ENGINE for the scope of a test and puts back what was there.
class EngineSetting {
public:
    explicit EngineSetting(const char* value)
    {
        if (const char* old = std::getenv("HALVRIN_ENGINE"))
            old_ = old;
        if (value == nullptr)
            unsetenv("HALVRIN_ENGINE");
        else
            setenv("HALVRIN_ENGINE", value, 1);
    }
    ~EngineSetting()
    {
        if (old_)
            setenv("HALVRIN_ENGINE", old_->c_str(), 1);
        else
            unsetenv("HALVRIN_ENGINE");
    }

private:
    std::optional<std::string> old_;
};

void CountRun(unsigned int, unsigned int, void* context)
{
    static_cast<Signal*>(context)->Notify();
}

// Whether a pool runs a work item and completes a receive on a loopback socket pair.
bool PoolRuns(ThreadPool::_Handle* pool)
{
    Signal ran;
    if (!ThreadPool::QueueWorkItem(pool, CountRun, 0, 0, &ran) || !ran.WaitFor(1))
        return false;
    SocketPair pair = SocketPair::Make();
    Signal done;
    TestOperation receive;
    receive.pool = pool;
    receive.done = &done;
    receive.buffer.resize(16);
    char ping[4] = { 'p', 'i', 'n', 'g' };
    const bool received
        = ThreadPool::BindCompletionCallback(pool, reinterpret_cast<void*>(pair.b), CompleteTestOperation)
        && PostRecv(pair.b, receive) && Sockets::send(pair.a, ping, 4, 0) == 4 && done.WaitFor(1)
        && receive.bytes.load() == 4;
    pair.Close();
    return received;
}

struct EngineCase {
    const char* name;
    const char* setting; // null: unset
    const char* pollerName; // the descriptors the pool opens, or null when no pool is made
    bool needsUring;
};

void PrintTo(const EngineCase& c, std::ostream* out)
{
    *out << (c.setting == nullptr ? "unset" : c.setting);
}

class EngineChoiceTest : public ::testing::TestWithParam<EngineCase> { };

TEST_P(EngineChoiceTest, SettingPicksTheEngineOrRefusesThePool)
{
    const EngineCase& c = GetParam();
#ifndef HALVRIN_HAVE_URING
    if (c.needsUring)
        GTEST_SKIP() << "built without the io_uring engine";
#endif
    if (c.needsUring && !KernelOffersUring())
        GTEST_SKIP() << "the kernel refuses io_uring here";
    EngineSetting setting(c.setting);
    const int before = c.pollerName != nullptr ? OpenDescriptorsOf(c.pollerName) : 0;
    ThreadPool::_Handle* pool = ThreadPool::CreateHandle(3);
    if (c.pollerName == nullptr) {
        EXPECT_EQ(pool, nullptr);
        ThreadPool::DestroyHandle(pool);
        return;
    }
    ASSERT_NE(pool, nullptr);
    // One poller per worker.
    EXPECT_EQ(OpenDescriptorsOf(c.pollerName) - before, 3);
    EXPECT_TRUE(PoolRuns(pool));
    ThreadPool::DestroyHandle(pool);
    EXPECT_EQ(OpenDescriptorsOf(c.pollerName), before);
}

INSTANTIATE_TEST_SUITE_P(Settings, EngineChoiceTest,
    ::testing::Values(EngineCase { "Unset", nullptr, "[eventpoll]", false },
        EngineCase { "Empty", "", "[eventpoll]", false }, EngineCase { "Epoll", "epoll", "[eventpoll]", false },
        EngineCase { "Uring", "uring", "[io_uring]", true }, EngineCase { "Unknown", "kqueue", nullptr, false },
        EngineCase { "WrongCase", "URING", nullptr, false }),
    [](const ::testing::TestParamInfo<EngineCase>& info) { return std::string(info.param.name); });

// Installs a seccomp filter on the calling process that fails io_uring_setup with
// `error`, as a container's filter or a kernel without io_uring does. Needs no
// privilege (no_new_privs) and lasts only as long as the process.
bool RefuseUringSetup(int error)
{
    sock_filter program[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_io_uring_setup, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<unsigned int>(error) & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog filter { static_cast<unsigned short>(sizeof(program) / sizeof(program[0])), program };
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) == 0;
}

// Runs in a child process: exits 0 when a pool asked for with `setting` is refused
// (`made` false) or made and running (`made` true).
[[noreturn]] void MakePoolWithUringRefused(int error, const char* setting, bool made)
{
    if (!RefuseUringSetup(error) || KernelOffersUring())
        std::_Exit(3);
    EngineSetting engine(setting);
    ThreadPool::_Handle* pool = ThreadPool::CreateHandle(2);
    if (pool == nullptr)
        std::_Exit(made ? 1 : 0);
    const bool runs = PoolRuns(pool);
    ThreadPool::DestroyHandle(pool);
    std::_Exit(made && runs ? 0 : 2);
}

#if defined(__x86_64__)
TEST(EngineChoiceDeathTest, RefusedUringFailsAForcedPoolAndLeavesTheDefaultRunning)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (int error : { EPERM, ENOSYS }) {
        SCOPED_TRACE(error);
        EXPECT_EXIT(MakePoolWithUringRefused(error, "uring", false), ::testing::ExitedWithCode(0),
            "HALVRIN_ENGINE=uring, but io_uring is not available here");
        EXPECT_EXIT(MakePoolWithUringRefused(error, nullptr, true), ::testing::ExitedWithCode(0), "");
        EXPECT_EXIT(MakePoolWithUringRefused(error, "epoll", true), ::testing::ExitedWithCode(0), "");
    }
}
#endif

} // namespace
} // namespace Halvrin::Testing
