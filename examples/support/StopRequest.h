// How an example server learns that it is to stop: Ctrl-C or SIGTERM on Linux, a
// console's Ctrl-C, Ctrl-Break or close on Windows, or a time limit for the tests. A
// server started in the background, under a service manager or with its standard
// input at its end keeps serving until then.
#pragma once

namespace Example {

enum class StopReason { Interrupted, Terminated, TimeUp };

// Starts watching for the stop request. Call it once, at the start of main, before
// any thread is made: a request that comes before WaitForStop is kept for it.
void WatchForStopRequest();

// Blocks until the program is told to stop, or until `seconds` have passed when it is
// not 0, and says which came first.
StopReason WaitForStop(unsigned long seconds);

// "interrupted", "terminated" or "time is up", for the shutdown line.
inline const char* Describe(StopReason reason)
{
    switch (reason) {
    case StopReason::Interrupted:
        return "interrupted";
    case StopReason::Terminated:
        return "terminated";
    case StopReason::TimeUp:
        break;
    }
    return "time is up";
}

} // namespace Example
