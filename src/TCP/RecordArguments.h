// The argument check shared by the TCP link's operation records.
#pragma once

#include "Frame/SetupFailed.h"

namespace Halvrin::Network::Impl::TCP {

// `pointer`, or SetupFailed with `reason` when it is null.
template <class T> T* Required(T* pointer, const char* reason)
{
    if (pointer == nullptr)
        throw SetupFailed(reason);
    return pointer;
}

} // namespace Halvrin::Network::Impl::TCP
