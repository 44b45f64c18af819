// What the examples share that is not about using the network library: finding a free
// port, naming an error code and reading numbers from the command line. How a server
// is told to stop is in support/StopRequest.h.
#pragma once

#include <cstdio>
#include <cstdlib>

#include "Network/Types.h"
#include "Platform/Sockets.h"
#include "System/Diagnostics.h"

namespace Example {

namespace Sockets = Halvrin::Platform::Sockets;

// A port of 127.0.0.1 that nothing uses right now, for a socket of `type` (SOCK_STREAM
// or SOCK_DGRAM): the system picks it for a probe socket, which is closed again. 0
// when no probe can be made.
inline unsigned short FreePort(int type)
{
    const Sockets::SOCKET probe = Sockets::WSASocketW(Sockets::AF_INET, type, 0, nullptr, 0, 0);
    if (probe == Sockets::INVALID_SOCKET)
        return 0;
    Sockets::sockaddr_in address {};
    address.sin_family = Sockets::AF_INET;
    address.sin_addr.s_addr = Sockets::inet_addr("127.0.0.1");
    int length = sizeof(address);
    unsigned short port = 0;
    if (Sockets::bind(probe, reinterpret_cast<Sockets::sockaddr*>(&address), sizeof(address)) == 0
        && Sockets::getsockname(probe, reinterpret_cast<Sockets::sockaddr*>(&address), &length) == 0)
        port = Sockets::ntohs(address.sin_port);
    Sockets::closesocket(probe);
    return port;
}

// The name of a code of the calling thread's last error, for messages.
inline const char* LastErrorName()
{
    namespace ErrorCode = Halvrin::Network::ErrorCode;
    static constexpr struct {
        unsigned int code;
        const char* name;
    } names[] = { { ErrorCode::Success, "Success" }, { ErrorCode::Failed, "Failed" },
        { ErrorCode::NotSupported, "NotSupported" }, { ErrorCode::InvalidArgument, "InvalidArgument" },
        { ErrorCode::InvalidHandle, "InvalidHandle" }, { ErrorCode::InvalidSocket, "InvalidSocket" },
        { ErrorCode::TimedOut, "TimedOut" }, { ErrorCode::Interrupted, "Interrupted" },
        { ErrorCode::OutOfMemory, "OutOfMemory" }, { ErrorCode::AlreadyExists, "AlreadyExists" },
        { ErrorCode::NotFound, "NotFound" }, { ErrorCode::NotReady, "NotReady" }, { ErrorCode::NoBinding, "NoBinding" },
        { ErrorCode::BindFailed, "BindFailed" }, { ErrorCode::ConnectFailed, "ConnectFailed" },
        { ErrorCode::SocketOptionFailed, "SocketOptionFailed" }, { ErrorCode::AlreadyStarted, "AlreadyStarted" },
        { ErrorCode::NotStarted, "NotStarted" } };
    const unsigned int code = Halvrin::System::Diagnostics::GetLastError();
    for (const auto& entry : names) {
        if (entry.code == code)
            return entry.name;
    }
    return "Unexpected";
}

// Reads a whole decimal number no larger than `max`; false for anything else.
inline bool ParseNumber(const char* text, unsigned long max, unsigned long* value)
{
    if (text == nullptr || *text < '0' || *text > '9')
        return false;
    char* end = nullptr;
    const unsigned long number = std::strtoul(text, &end, 10);
    if (*end != '\0' || number > max)
        return false;
    *value = number;
    return true;
}

} // namespace Example
