// Setting an int-valued socket option, as the frame's own sockets do.
#pragma once

#include "System/Imports.h"

namespace Halvrin::Network::Impl {

inline bool SetIntOption(Sockets::SOCKET socket, int level, int option, int value)
{
    return Sockets::setsockopt(socket, level, option, reinterpret_cast<const char*>(&value), sizeof(value)) == 0;
}

} // namespace Halvrin::Network::Impl
