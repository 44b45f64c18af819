#include "Signals.h"

#include <cerrno>
#include <csignal>
#include <ctime>

namespace Hnet {
namespace {

sigset_t InterruptSet()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

} // namespace

void BlockInterruptSignals()
{
    const sigset_t set = InterruptSet();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

bool WaitForInterrupt(std::chrono::milliseconds timeout)
{
    const sigset_t set = InterruptSet();
    timespec wait {};
    wait.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    wait.tv_nsec = static_cast<long>(timeout.count() % 1000) * 1000000L;
    for (;;) {
        const int taken = sigtimedwait(&set, nullptr, &wait);
        if (taken == SIGINT || taken == SIGTERM)
            return true;
        // EINTR: another signal (a sanitizer's, say) woke the wait early; the caller's
        // loop tolerates a short wait, so just report none.
        if (taken < 0 && (errno == EAGAIN || errno == EINTR))
            return false;
    }
}

void IgnoreBrokenPipe()
{
    std::signal(SIGPIPE, SIG_IGN);
}

} // namespace Hnet
