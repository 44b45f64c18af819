// The stop request on Windows: a console control handler, which the system runs on a
// thread of its own, records the event and wakes the main thread through an event
// object. Ctrl-C is an interruption; Ctrl-Break and closing the console ask the server
// to terminate.
#include "StopRequest.h"

#include <windows.h>

#include <atomic>

namespace Example {
namespace {

HANDLE stopEvent = nullptr;
std::atomic<int> stopReason { static_cast<int>(StopReason::TimeUp) };

BOOL WINAPI OnConsoleControl(DWORD event)
{
    switch (event) {
    case CTRL_C_EVENT:
        stopReason.store(static_cast<int>(StopReason::Interrupted));
        break;
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_SHUTDOWN_EVENT:
        stopReason.store(static_cast<int>(StopReason::Terminated));
        break;
    default:
        return FALSE;
    }
    SetEvent(stopEvent);
    return TRUE;
}

} // namespace

void WatchForStopRequest()
{
    stopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    SetConsoleCtrlHandler(OnConsoleControl, TRUE);
}

StopReason WaitForStop(unsigned long seconds)
{
    const DWORD limit = seconds != 0 ? static_cast<DWORD>(seconds * 1000) : INFINITE;
    if (stopEvent == nullptr || WaitForSingleObject(stopEvent, limit) != WAIT_OBJECT_0)
        return StopReason::TimeUp;
    return static_cast<StopReason>(stopReason.load());
}

} // namespace Example
