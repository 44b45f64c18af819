#include "ProcessFigures.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>

namespace Halvrin::Testing {
namespace {

// The entries of a /proc directory that name a number (a descriptor, a thread).
template <typename Visit> void ForEachNumberIn(const char* directory, Visit visit)
{
    DIR* listing = opendir(directory);
    if (listing == nullptr)
        return;
    const int own = dirfd(listing);
    while (const dirent* entry = readdir(listing)) {
        char* end = nullptr;
        const long number = std::strtol(entry->d_name, &end, 10);
        if (end != entry->d_name && *end == '\0' && number != own)
            visit(static_cast<int>(number));
    }
    closedir(listing);
}

} // namespace

int OpenDescriptors()
{
    int count = 0;
    ForEachNumberIn("/proc/self/fd", [&](int) { ++count; });
    return count;
}

std::vector<int> SocketDescriptors()
{
    std::vector<int> sockets;
    ForEachNumberIn("/proc/self/fd", [&](int fd) {
        char target[64] = {};
        const std::string path = "/proc/self/fd/" + std::to_string(fd);
        const ssize_t length = readlink(path.c_str(), target, sizeof(target) - 1);
        if (length > 0 && std::string(target, static_cast<std::size_t>(length)).rfind("socket:", 0) == 0)
            sockets.push_back(fd);
    });
    return sockets;
}

long long ResidentBytes()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0)
            return std::strtoll(line.c_str() + 6, nullptr, 10) * 1024;
    }
    return -1;
}

ThreadCpuTime::ThreadCpuTime(const std::string& name)
{
    ForEachNumberIn("/proc/self/task", [&](int tid) {
        const std::string task = "/proc/self/task/" + std::to_string(tid);
        std::ifstream comm(task + "/comm");
        std::string found;
        if (stat_ < 0 && std::getline(comm, found) && found == name)
            stat_ = open((task + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
    });
}

ThreadCpuTime::~ThreadCpuTime()
{
    if (stat_ >= 0)
        close(stat_);
}

long long ThreadCpuTime::Milliseconds() const
{
    char text[1024] = {};
    if (stat_ < 0 || pread(stat_, text, sizeof(text) - 1, 0) <= 0)
        return -1;
    // "tid (name) state ..." with the name in parentheses, which may hold spaces: the
    // fields are counted from the last parenthesis on. utime and stime are fields 14
    // and 15, the 12th and 13th after it. Parsed by hand: this runs while no
    // descriptor is free, where nothing may need one (the sanitizers' first check of
    // a stream class does).
    const char* field = std::strrchr(text, ')');
    if (field == nullptr)
        return -1;
    ++field;
    long long ticks = 0;
    for (int index = 1; index <= 13; ++index) {
        while (*field == ' ')
            ++field;
        if (*field == '\0')
            return -1;
        if (index >= 12)
            ticks += std::strtoll(field, nullptr, 10);
        while (*field != ' ' && *field != '\0')
            ++field;
    }
    return ticks * 1000 / sysconf(_SC_CLK_TCK);
}

DescriptorLimit::DescriptorLimit()
{
    rlimit limit {};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        savedSoft_ = limit.rlim_cur;
        saved_ = true;
    }
}

bool DescriptorLimit::Lower(unsigned long soft)
{
    rlimit limit {};
    if (!saved_ || getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return false;
    limit.rlim_cur = soft;
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0)
        return false;
    changed_ = true;
    return true;
}

bool DescriptorLimit::Raise(unsigned long soft)
{
    rlimit limit {};
    if (!saved_ || getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return false;
    if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= soft)
        return true;
    limit.rlim_cur = limit.rlim_max == RLIM_INFINITY || limit.rlim_max > soft ? soft : limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0)
        return false;
    changed_ = true;
    return limit.rlim_cur >= soft;
}

int DescriptorLimit::TakeAllBelow(int number)
{
    // The kernel hands out the lowest free number, so every hole below `number` is
    // filled before a descriptor at or above it comes back.
    int count = 0;
    for (;;) {
        const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return count;
        if (fd >= number) {
            close(fd);
            return count;
        }
        taken_.push_back(fd);
        ++count;
    }
}

void DescriptorLimit::Restore()
{
    if (changed_) {
        rlimit limit {};
        getrlimit(RLIMIT_NOFILE, &limit);
        limit.rlim_cur = savedSoft_;
        setrlimit(RLIMIT_NOFILE, &limit);
        changed_ = false;
    }
    for (const int fd : taken_)
        close(fd);
    taken_.clear();
}

} // namespace Halvrin::Testing
