// The lock of one size class of the depot. The depot is built at compile time
// (constinit), so its lock must be too: std::mutex is not over the Windows threads
// library, so the system's slim reader/writer lock, used exclusively, takes its place.
#pragma once

#if !defined(WIN32_LEAN_AND_MEAN)
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

namespace Halvrin::System::HeapCore {

class DepotLock {
public:
    constexpr DepotLock() = default;
    DepotLock(const DepotLock&) = delete;
    DepotLock& operator=(const DepotLock&) = delete;

    void lock() { ::AcquireSRWLockExclusive(&lock_); }
    void unlock() { ::ReleaseSRWLockExclusive(&lock_); }

private:
    SRWLOCK lock_ = SRWLOCK_INIT;
};

} // namespace Halvrin::System::HeapCore
