/*
 * Runs one load test on the calling thread while the mode's workers do the traffic. Run picks a
 * mode, starts it, sleeps through the warm-up and the measured time in short slices, and steers
 * the workers only through the two flags in Control. Their counts come back as one Tally from
 * Finish, and Outcome turns that into a rate and a verdict.
 */
#include "LoadRunner.h"

#include "BenchSockets.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <thread>

namespace Load {

namespace {

constexpr auto Slice = std::chrono::milliseconds(100);

bool Wait(const RunHooks& hooks, std::chrono::milliseconds slice)
{
    if (hooks.wait)
        return hooks.wait(slice);
    std::this_thread::sleep_for(slice);
    return false;
}

// Waits until `seconds` have passed since `from`, in slices; true when interrupted.
template <class Each> bool WaitUntil(const RunHooks& hooks, Clock::time_point from, double seconds, Each each)
{
    const auto length = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    for (;;) {
        const auto elapsed = Clock::now() - from;
        if (elapsed >= length)
            return false;
        // Rounded up, so that a remainder of 0.3 ms waits 1 ms instead of spinning on waits of 0
        // ms. With 250 ms to go the slices are 100, 100 and 50 ms.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(length - elapsed);
        if (Wait(hooks, std::min(left, Slice)))
            return true;
        each();
    }
}

} // namespace

bool ServerAddress(const Settings& settings, sockaddr_in& address)
{
    if (BenchSockets::MakeAddress(settings.host, settings.port, address))
        return true;
    std::fprintf(stderr, "load: %s is no IPv4 address\n", settings.host.c_str());
    return false;
}

unsigned int ThreadsFor(const Settings& settings)
{
    // At least 1 even when either setting is 0, since modes deal out links by `id % threads`; 8
    // threads for 3 connections give 3.
    return std::max(1u, std::min(settings.threads, settings.connections));
}

bool KnownMode(const std::string& mode)
{
    return mode == "pingpong" || mode == "pipeline" || mode == "bulk" || mode == "connrate" || mode == "udp";
}

const char* UnitOf(const std::string& mode)
{
    if (mode == "pingpong")
        return "rt/s";
    if (mode == "pipeline")
        return "msg/s";
    if (mode == "bulk")
        return "MB/s";
    if (mode == "connrate")
        return "conn/s";
    return "dgram/s";
}

double Outcome::Rate(const std::string& mode) const
{
    if (mode == "bulk")
        return MegabytesPerSecond();
    return seconds > 0 ? static_cast<double>(tally.operations) / seconds : 0;
}

double Outcome::MegabytesPerSecond() const
{
    return seconds > 0 ? static_cast<double>(tally.bytes) / seconds / 1e6 : 0;
}

bool Outcome::Clean(const std::string& mode) const
{
    return started && tally.mismatches == 0 && tally.errors == 0 && (mode == "udp" || tally.lost == 0)
        && tally.operations > 0;
}

Outcome Run(const Settings& settings, const RunHooks& hooks)
{
    // Declared before `mode` so that it is destroyed after it: the workers keep a reference to it.
    Control control;
    std::unique_ptr<Mode> mode;
    if (settings.mode == "connrate")
        mode = MakeConnectMode(settings, control);
    else if (settings.mode == "udp")
        mode = MakeDatagramMode(settings, control);
    else
        mode = MakeStreamMode(settings, control);

    Outcome outcome;
    outcome.started = mode->Start();
    if (outcome.started) {
        outcome.interrupted = WaitUntil(hooks, Clock::now(), settings.warmupSeconds, [] {});
        if (!outcome.interrupted) {
            const auto begin = Clock::now();
            control.measuring.store(true);
            outcome.interrupted = WaitUntil(hooks, begin, settings.seconds, [&] {
                if (hooks.progress)
                    hooks.progress(std::chrono::duration<double>(Clock::now() - begin).count(),
                        control.operations.load(std::memory_order_relaxed),
                        control.bytes.load(std::memory_order_relaxed));
            });
            // Workers cease measuring once they see this flag, so it is set before the clock is
            // read.
            control.stopping.store(true);
            outcome.seconds = std::chrono::duration<double>(Clock::now() - begin).count();
        }
    }
    // Repeated for a failed start or an interrupted warm-up, which skip the store above; Finish
    // joins workers that return only after seeing it.
    control.stopping.store(true);
    outcome.tally = mode->Finish();
    if (!outcome.started)
        outcome.tally.errors += 1;
    return outcome;
}

} // namespace Load
