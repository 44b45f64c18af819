// Storing the calling thread's last error. Every code the library stores is one of
// ErrorCode; this helper makes that the only thing that can be passed.
#pragma once

#include "Network/Types.h"
#include "System/Imports.h"

namespace Halvrin::Network::Impl {

inline void SetLastError(ErrorCode::Type code)
{
    Diagnostics::SetLastError(code);
}

} // namespace Halvrin::Network::Impl
