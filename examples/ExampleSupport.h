// What the examples share that is not about using the network library: starting an
// acceptor on a port the system picks, naming an error code and reading numbers from
// the command line. How a server is told to stop is in support/StopRequest.h.
#pragma once

#include <cstdio>
#include <cstdlib>

#include "Network/Acceptor.h"
#include "Network/AcceptorExtensions.h"
#include "Network/Types.h"
#include "System/Diagnostics.h"

namespace Example {

// Starts the acceptor on 127.0.0.1 and a port the system picks: the port, read back
// once it listens, or 0 when it could not start.
inline unsigned short StartOnPortZero(Halvrin::Network::Acceptor::_Handle* acceptor)
{
    namespace Acceptor = Halvrin::Network::Acceptor;
    if (!Acceptor::AddBinding(acceptor, "127.0.0.1", 0, false) || !Acceptor::Start(acceptor))
        return 0;
    return Acceptor::GetListeningPort(acceptor, "127.0.0.1", 0);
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
