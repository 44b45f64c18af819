/*
 * Reads thread names back from the system, in one of two ways chosen at compile time. On Windows
 * both functions rely on DescriptionOf, and counting walks a snapshot of threads; elsewhere the
 * current name comes from pthread_getname_np and counting reads comm files under /proc/self/task.
 * When the threads cannot be listed, the count is 0.
 */
#include "ThreadNames.h"

#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <tlhelp32.h>

#include <cstring>
#else
#include <dirent.h>
#include <pthread.h>

#include <fstream>
#endif

namespace Halvrin::Testing {

#if defined(_WIN32)
namespace {

using GetThreadDescriptionFunction = HRESULT(WINAPI*)(HANDLE thread, PWSTR* description);

// GetThreadDescription came late to kernel32 and the toolchain's import library may
// lack it; where the system lacks it, no thread has a name to read.
GetThreadDescriptionFunction FindGetThreadDescription()
{
    HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll");
    if (kernel == nullptr)
        return nullptr;
    FARPROC found = ::GetProcAddress(kernel, "GetThreadDescription");
    GetThreadDescriptionFunction function = nullptr;
    // The pointer's bytes are copied instead of cast between function types, which needs equal
    // sizes; a null result stays null and DescriptionOf checks for it.
    static_assert(sizeof(function) == sizeof(found));
    std::memcpy(&function, &found, sizeof(function));
    return function;
}

std::string DescriptionOf(HANDLE thread)
{
    static const GetThreadDescriptionFunction getDescription = FindGetThreadDescription();
    PWSTR wide = nullptr;
    if (getDescription == nullptr || FAILED(getDescription(thread, &wide)) || wide == nullptr)
        return {};
    std::string name;
    // The length includes the terminating zero: "abc" gives 4 and is cut to 3 below, an empty
    // description gives 1 and a failure 0, and both leave the name empty.
    const int length = ::WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
    if (length > 1) {
        name.resize(static_cast<std::size_t>(length));
        ::WideCharToMultiByte(CP_UTF8, 0, wide, -1, name.data(), length, nullptr, nullptr);
        name.resize(static_cast<std::size_t>(length - 1)); // without the terminating zero
    }
    ::LocalFree(wide);
    return name;
}

} // namespace

std::string CurrentThreadName()
{
    return DescriptionOf(::GetCurrentThread());
}

int CountThreadsNamed(const std::string& name)
{
    HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE)
        return 0;
    const DWORD process = ::GetCurrentProcessId();
    int named = 0;
    THREADENTRY32 entry {};
    // Thread32First fails unless the size is set beforehand.
    entry.dwSize = sizeof(entry);
    for (BOOL more = ::Thread32First(snapshot, &entry); more; more = ::Thread32Next(snapshot, &entry)) {
        // The snapshot holds the threads of the whole system, so those of other processes are
        // skipped.
        if (entry.th32OwnerProcessID != process)
            continue;
        // A thread that ended since the snapshot cannot be opened and is not counted.
        HANDLE thread = ::OpenThread(THREAD_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ThreadID);
        if (thread == nullptr)
            continue;
        if (DescriptionOf(thread) == name)
            ++named;
        ::CloseHandle(thread);
    }
    ::CloseHandle(snapshot);
    return named;
}

#else

std::string CurrentThreadName()
{
    char buffer[64] = {};
    if (pthread_getname_np(pthread_self(), buffer, sizeof buffer) != 0)
        return {};
    return buffer;
}

int CountThreadsNamed(const std::string& name)
{
    int named = 0;
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr)
        return 0;
    while (const dirent* entry = readdir(tasks)) {
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string seen;
        // getline drops the newline that ends the file, so names compare exactly; it fails for a
        // thread that has ended meanwhile, which is then not counted. Linux keeps at most 15
        // characters of a name, so a longer one matches nothing.
        if (std::getline(comm, seen) && seen == name)
            ++named;
    }
    closedir(tasks);
    return named;
}

#endif

} // namespace Halvrin::Testing
