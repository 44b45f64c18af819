// The per-thread last error: each thread sees only what it stored itself.
#include "System/Diagnostics.h"

namespace Halvrin::System::Diagnostics {

namespace {
thread_local unsigned int lastError = 0;
} // namespace

unsigned int GetLastError()
{
    return lastError;
}

void SetLastError(unsigned int code)
{
    lastError = code;
}

} // namespace Halvrin::System::Diagnostics
