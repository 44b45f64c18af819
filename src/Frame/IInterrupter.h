// The interface behind an Interrupter handle.
#pragma once

#include "Frame/Handles.h"
#include "Network/Types.h"
#include "System/Imports.h"

namespace Halvrin::Network::Impl {

class IInterrupter : public TL::SmallObject<IInterrupter> {
public:
    virtual ~IInterrupter() = default;

    // Makes the receiving socket readable. Never blocks; always true with Success.
    virtual bool Set() = 0;

    // Drains the receiving socket; `wasSet` (may be null) tells whether anything was
    // waiting. Never blocks; always true with Success.
    virtual bool Reset(bool* wasSet) = 0;

    // The socket that is readable while the interrupter is set, for a blocking connect
    // to watch beside its own socket; Success. It belongs to the interrupter.
    virtual Sockets::SOCKET GetSocket() = 0;

protected:
    IInterrupter() = default;
    IInterrupter(const IInterrupter&) = delete;
    IInterrupter& operator=(const IInterrupter&) = delete;
};

template <> struct InterfaceOf<Network::Interrupter::_Handle> {
    using Type = IInterrupter;
};

} // namespace Halvrin::Network::Impl
