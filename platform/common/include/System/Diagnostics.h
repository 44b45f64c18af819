// The per-thread last error. Halvrin.Network stores an ErrorCode here after every
// operation; a caller reads it right after the call, on the same thread.
#pragma once

#include "System/Export.h"

namespace Halvrin::System::Diagnostics {

// The calling thread's last stored value; 0 on a thread that never stored one.
HALVRIN_SYSTEM_API unsigned int GetLastError();

// Stores `code` for the calling thread only.
HALVRIN_SYSTEM_API void SetLastError(unsigned int code);

} // namespace Halvrin::System::Diagnostics
