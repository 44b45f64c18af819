// The stop request on Linux: SIGINT and SIGTERM are blocked in every thread (the mask
// is inherited by the threads made after WatchForStopRequest) and taken by the main
// thread with sigtimedwait, so no handler runs inside the library's code.
#include "StopRequest.h"

#include <cerrno>
#include <csignal>
#include <ctime>

namespace Example {
namespace {

sigset_t StopSignals()
{
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    return signals;
}

} // namespace

void WatchForStopRequest()
{
    const sigset_t signals = StopSignals();
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

StopReason WaitForStop(unsigned long seconds)
{
    const sigset_t signals = StopSignals();
    const timespec limit { static_cast<time_t>(seconds), 0 };
    for (;;) {
        const int signal = sigtimedwait(&signals, nullptr, seconds != 0 ? &limit : nullptr);
        if (signal == SIGINT)
            return StopReason::Interrupted;
        if (signal == SIGTERM)
            return StopReason::Terminated;
        // EINTR: another signal's handler ran; the rest of the limit is close enough.
        if (signal < 0 && errno == EAGAIN)
            return StopReason::TimeUp;
    }
}

} // namespace Example
