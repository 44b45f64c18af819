// What the examples share: starting an acceptor on a port the system picks, naming an
// error code, reading numbers from the command line and waiting for
// standard input to end.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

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

// Blocks until standard input ends (or fails), or until `seconds` have passed when it
// is not 0. True when the input ended. Call it once per program.
//
// Standard C++ cannot interrupt a read of standard input, so a thread of its own reads
// it; when the time limit comes first, that thread is left blocked until the process
// ends. What it touches afterwards is never destroyed, so it may wake up at any time.
inline bool WaitForEndOfInput(unsigned long seconds)
{
    struct Watch {
        std::mutex lock;
        std::condition_variable ended;
        bool inputEnded = false;
    };
    static Watch* const watch = new Watch;
    std::thread([] {
        while (std::fgetc(stdin) != EOF) { }
        std::lock_guard<std::mutex> guard(watch->lock);
        watch->inputEnded = true;
        watch->ended.notify_all();
    }).detach();

    std::unique_lock<std::mutex> guard(watch->lock);
    if (seconds == 0) {
        watch->ended.wait(guard, [] { return watch->inputEnded; });
        return true;
    }
    return watch->ended.wait_for(guard, std::chrono::seconds(seconds), [] { return watch->inputEnded; });
}

} // namespace Example
