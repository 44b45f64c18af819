// A re-entrant lock that spins a while before it sleeps: most critical sections of the
// network library are a few instructions long, so a waiter usually gets the lock
// sooner by spinning than by a trip through the kernel.
#include "System/Threading.h"
#include "threading/CpuPause.h"

namespace Halvrin::System::Threading {

CriticalSection::CriticalSection(unsigned int spinCount)
    : spinCount_(spinCount)
{ }

CriticalSection::~CriticalSection() = default;

void CriticalSection::Lock()
{
    // try_lock also succeeds at once for the owner, which takes the lock again.
    for (unsigned int spin = 0; spin < spinCount_; ++spin) {
        if (mutex_.try_lock())
            return;
        Internal::CpuPause();
    }
    mutex_.lock();
}

bool CriticalSection::TryLock()
{
    return mutex_.try_lock();
}

void CriticalSection::Unlock()
{
    mutex_.unlock();
}

} // namespace Halvrin::System::Threading
