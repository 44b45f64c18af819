// The home platform's 16-byte IPv4 address record and Linux's have the same layout;
// only the address family numbers differ (IPv6 is 23 at home and 10 here).
#pragma once

#include <cstring>

#include <netinet/in.h>
#include <sys/socket.h>

#define HALVRIN_SOCKETS_NO_NAMES
#include "Platform/Sockets.h"

namespace Halvrin::Platform::Sockets::Engine {

inline int LinuxFamily(int homeFamily)
{
    switch (homeFamily) {
    case Values::AfUnspec:
        return AF_UNSPEC;
    case Values::AfInet:
        return AF_INET;
    case Values::AfInet6:
        return AF_INET6;
    default:
        return -1;
    }
}

inline ADDRESS_FAMILY HomeFamily(int linuxFamily)
{
    switch (linuxFamily) {
    case AF_INET:
        return Values::AfInet;
    case AF_INET6:
        return Values::AfInet6;
    default:
        return static_cast<ADDRESS_FAMILY>(Values::AfUnspec);
    }
}

// Copies a caller's record into Linux form. False for a record shorter than 16 bytes
// or an unknown family.
inline bool ToLinux(const Sockets::sockaddr* from, int length, ::sockaddr_in& to)
{
    if (from == nullptr || length < static_cast<int>(sizeof(Sockets::sockaddr_in)))
        return false;
    std::memcpy(&to, from, sizeof(to));
    const int family = LinuxFamily(reinterpret_cast<const Sockets::sockaddr_in*>(from)->sin_family);
    if (family < 0)
        return false;
    to.sin_family = static_cast<sa_family_t>(family);
    return true;
}

// Copies a Linux IPv4 record out to a caller's buffer of *length bytes and sets
// *length to 16. False when the buffer is too small.
inline bool FromLinux(const ::sockaddr_in& from, Sockets::sockaddr* to, int* length)
{
    if (to == nullptr || length == nullptr || *length < static_cast<int>(sizeof(Sockets::sockaddr_in)))
        return false;
    Sockets::sockaddr_in record;
    std::memcpy(&record, &from, sizeof(record));
    record.sin_family = HomeFamily(from.sin_family);
    std::memcpy(to, &record, sizeof(record));
    *length = sizeof(record);
    return true;
}

} // namespace Halvrin::Platform::Sockets::Engine
