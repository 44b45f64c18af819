// The argument check that the datagram records share.
#pragma once

#include "Frame/SetupFailed.h"

namespace Halvrin::Network::Impl::DatagramLink {

// `pointer` itself, or SetupFailed with `reason` when it is null.
template <class T> T* RefuseNull(T* pointer, const char* reason)
{
    if (pointer == nullptr)
        throw SetupFailed(reason);
    return pointer;
}

} // namespace Halvrin::Network::Impl::DatagramLink
