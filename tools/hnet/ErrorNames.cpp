/*
 * Turns the library's numeric error codes into names by a table search and builds failure messages
 * from them. The last error belongs to the calling thread, so it has to be read on the thread
 * whose call failed and before another library call can replace it.
 */
#include "ErrorNames.h"

#include "Network/Types.h"
#include "System/Diagnostics.h"

namespace Hnet {
namespace {

namespace ErrorCode = Halvrin::Network::ErrorCode;

struct NamedCode {
    ErrorCode::Type code;
    const char* name;
};

// Searched from the top. A code without an entry here is shown as "Unknown", so a new library code
// needs a line of its own.
constexpr NamedCode Names[] = {
    { ErrorCode::Success, "Success" },
    { ErrorCode::Failed, "Failed" },
    { ErrorCode::NotSupported, "NotSupported" },
    { ErrorCode::InvalidArgument, "InvalidArgument" },
    { ErrorCode::InvalidHandle, "InvalidHandle" },
    { ErrorCode::InvalidSocket, "InvalidSocket" },
    { ErrorCode::TimedOut, "TimedOut" },
    { ErrorCode::Interrupted, "Interrupted" },
    { ErrorCode::OutOfMemory, "OutOfMemory" },
    { ErrorCode::AlreadyExists, "AlreadyExists" },
    { ErrorCode::NotFound, "NotFound" },
    { ErrorCode::NotReady, "NotReady" },
    { ErrorCode::NoBinding, "NoBinding" },
    { ErrorCode::BindFailed, "BindFailed" },
    { ErrorCode::ConnectFailed, "ConnectFailed" },
    { ErrorCode::SocketOptionFailed, "SocketOptionFailed" },
    { ErrorCode::AlreadyStarted, "AlreadyStarted" },
    { ErrorCode::NotStarted, "NotStarted" },
    { ErrorCode::Unexpected, "Unexpected" },
};

} // namespace

const char* ErrorName(unsigned int code)
{
    for (const NamedCode& entry : Names) {
        if (entry.code == code)
            return entry.name;
    }
    return "Unknown";
}

const char* LastErrorName()
{
    return ErrorName(Halvrin::System::Diagnostics::GetLastError());
}

// Reads the last error while building the message: call it directly after the failed call, before
// any cleanup.
Failure LibraryFailure(const std::string& what)
{
    return Failure(what + ": " + LastErrorName());
}

} // namespace Hnet
