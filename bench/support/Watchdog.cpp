/*
 * One background thread sleeps until the current deadline and ends the process if it passes. Arm,
 * Disarm and the destructor change the shared state under the mutex and notify, so the thread
 * looks again.
 */
#include "Watchdog.h"

#include <cstdio>
#include <cstdlib>

namespace BenchSupport {

// thread_ is declared last, so the other members exist before Watch reads them.
Watchdog::Watchdog(std::string program)
    : program_(std::move(program))
    , thread_([this] { Watch(); })
{ }

Watchdog::~Watchdog()
{
    {
        std::lock_guard<std::mutex> guard(mutex_);
        quit_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

void Watchdog::Arm(const std::string& phase, double seconds)
{
    std::lock_guard<std::mutex> guard(mutex_);
    phase_ = phase;
    seconds_ = seconds;
    deadline_ = std::chrono::steady_clock::now()
        + std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
    armed_ = true;
    changed_.notify_all();
}

void Watchdog::Disarm()
{
    std::lock_guard<std::mutex> guard(mutex_);
    armed_ = false;
    changed_.notify_all();
}

void Watchdog::Watch()
{
    std::unique_lock<std::mutex> guard(mutex_);
    for (;;) {
        if (quit_)
            return;
        if (!armed_) {
            changed_.wait(guard);
            continue;
        }
        // The copy reveals a new Arm during the wait: 10 s armed at 0 and again at 4 moves
        // deadline_ from 10 to 14, so the loop restarts.
        const auto deadline = deadline_;
        if (changed_.wait_until(guard, deadline, [&] { return quit_ || !armed_ || deadline_ != deadline; }))
            continue;
        std::fprintf(
            stderr, "%s: \"%s\" did not finish within %.0f s; giving up\n", program_.c_str(), phase_.c_str(), seconds_);
        // _Exit need not flush stdio buffers.
        std::fflush(stdout);
        std::fflush(stderr);
        // At once: no exit handler or destructor of a stuck program is to run.
        std::_Exit(3);
    }
}

} // namespace BenchSupport
