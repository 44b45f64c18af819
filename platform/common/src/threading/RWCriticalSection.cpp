// Many readers or one writer, for state that is read far more often than changed.
#include "System/Threading.h"

namespace Halvrin::System::Threading {

RWCriticalSection::RWCriticalSection() = default;
RWCriticalSection::~RWCriticalSection() = default;

void RWCriticalSection::ReadLock()
{
    mutex_.lock_shared();
}

void RWCriticalSection::ReadUnlock()
{
    mutex_.unlock_shared();
}

void RWCriticalSection::WriteLock()
{
    mutex_.lock();
}

void RWCriticalSection::WriteUnlock()
{
    mutex_.unlock();
}

} // namespace Halvrin::System::Threading
