// Byte order of the socket layer: every platform built for runs little-endian, as the
// home platform does. Inline and constexpr on every platform, rather than calls into
// the system's socket library. Included by Platform/Sockets.h alone.
#pragma once

namespace Halvrin::Platform::Sockets {

inline constexpr u_short htons(u_short value)
{
    return static_cast<u_short>((value << 8) | (value >> 8));
}
inline constexpr u_short ntohs(u_short value)
{
    return htons(value);
}
inline constexpr u_long htonl(u_long value)
{
    return __builtin_bswap32(value);
}
inline constexpr u_long ntohl(u_long value)
{
    return htonl(value);
}

} // namespace Halvrin::Platform::Sockets
