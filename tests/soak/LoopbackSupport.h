// What the soak and ordering tests share besides their frames: starting an acceptor
// on port 0 (PortZero.h), random numbers per thread, and destroying
// a connector or acceptor under a watchdog.
#pragma once

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <thread>

#include "Network/Acceptor.h"
#include "PortZero.h"
#include "TestSupport.h"

namespace Halvrin::Testing::Soak {

// Raises the process's soft limit of open descriptors to at least `wanted`, as far as
// the hard limit allows. Whether `wanted` descriptors may now be open.
inline bool AllowDescriptors(rlim_t wanted)
{
    rlimit limits {};
    if (::getrlimit(RLIMIT_NOFILE, &limits) != 0)
        return false;
    if (limits.rlim_cur >= wanted)
        return true;
    limits.rlim_cur = std::min(wanted, limits.rlim_max);
    return ::setrlimit(RLIMIT_NOFILE, &limits) == 0 && limits.rlim_cur >= wanted;
}

// A random engine of the calling thread, seeded once per thread.
inline std::mt19937_64& ThreadRandom()
{
    thread_local std::mt19937_64 engine(
        std::random_device {}() ^ std::hash<std::thread::id> {}(std::this_thread::get_id()));
    return engine;
}

// A number in [low, high].
inline unsigned int RandomBetween(unsigned int low, unsigned int high)
{
    return std::uniform_int_distribution<unsigned int>(low, high)(ThreadRandom());
}

// True once in `n` calls, on average.
inline bool OneIn(unsigned int n)
{
    return RandomBetween(1, n) == 1;
}

// A size in [1, max] whose logarithm is uniform, so that small and large sizes are
// both common.
inline unsigned int RandomSize(unsigned int max)
{
    unsigned int bits = 0;
    while ((2u << bits) <= max)
        ++bits;
    const unsigned int top = 1u << RandomBetween(0, bits);
    return std::min(max, RandomBetween(top, top * 2 - 1));
}

// Runs `action` (a DestroyHandle) on a thread of its own. A destroy that has not
// returned within the limit is a hang; the test cannot go on from there, because the
// objects the destroy still works on would be freed under it, so the process ends
// with a message after `onHang` has reported what the test measured.
class Watchdog {
public:
    Watchdog(const char* what, std::function<void()> action)
        : what_(what)
        , thread_([this, action = std::move(action)] {
            action();
            returned_.Notify();
        })
    { }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;
    ~Watchdog()
    {
        if (thread_.joinable())
            thread_.join();
    }

    // Whether the action returned within `limit`.
    bool Returned(std::chrono::milliseconds limit) { return returned_.WaitFor(1, limit); }

    // Ends the process: called when Returned said no.
    [[noreturn]] void Hung(std::chrono::milliseconds limit)
    {
        std::fprintf(
            stderr, "%s did not return within %lld ms: a hang\n", what_, static_cast<long long>(limit.count()));
        std::fflush(stderr);
        std::abort();
    }

private:
    const char* what_;
    Signal returned_;
    std::thread thread_;
};

} // namespace Halvrin::Testing::Soak
