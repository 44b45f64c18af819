// A watchdog for runs that may hang inside the library (a deadlock, a lost wake-up, a
// DestroyHandle waiting for a link that never closes): every actor (a test thread, or
// a pool thread inside a callback) says which call it is making in a slot of its own.
// A thread of the watchdog looks at the slots; a call that has not returned within the
// limit can never be joined, so the watchdog prints what every actor was doing and
// ends the process with a failure that names the stuck call.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "TestSupport.h"

namespace Halvrin::Testing {

class Watchdog {
public:
    static constexpr std::size_t SlotCount = 128;

    // One actor's current call; null while it is between calls.
    struct Slot {
        std::atomic<const char*> call { nullptr };
        std::atomic<long long> since { 0 }; // steady clock, nanoseconds
        std::atomic<const char*> actor { nullptr };
    };

    // Marks a call in a slot for its duration. Nested calls (a callback that runs
    // inside a Send, say) keep the outer call's start, so the outermost call is the one
    // timed and the innermost the one shown.
    class Call {
    public:
        Call(Slot& slot, const char* what) noexcept
            : slot_(slot)
            , previous_(slot.call.load(std::memory_order_relaxed))
        {
            if (previous_ == nullptr)
                slot_.since.store(Now(), std::memory_order_relaxed);
            slot_.call.store(what, std::memory_order_release);
        }
        ~Call() { slot_.call.store(previous_, std::memory_order_release); }
        Call(const Call&) = delete;
        Call& operator=(const Call&) = delete;

    private:
        Slot& slot_;
        const char* const previous_;
    };

    // `name` tells the suite in the figure printed when a call is stuck. `beforeEnding`,
    // when given, runs just before the process ends: what a test set up outside the
    // process (network namespaces, say) goes there, since no destructor will run.
    explicit Watchdog(
        const char* name, std::chrono::milliseconds limit = Limit(), std::function<void()> beforeEnding = {})
        : name_(name)
        , limit_(limit)
        , beforeEnding_(std::move(beforeEnding))
        , thread_([this] { Watch(); })
    { }

    ~Watchdog()
    {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            done_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }

    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

    // A slot of its own for the calling thread, named `actor`; the same one each time
    // the thread asks.
    Slot& SlotOfThisThread(const char* actor)
    {
        thread_local long long owner = -1;
        thread_local Slot* slot = nullptr;
        if (owner != generation_ || slot == nullptr) {
            const std::size_t index = next_.fetch_add(1, std::memory_order_relaxed);
            slot = &slots_[index < SlotCount ? index : SlotCount - 1];
            slot->actor.store(actor, std::memory_order_relaxed);
            owner = generation_;
        }
        return *slot;
    }

    // How many times a call was found stuck: 0, or the process has ended already.
    long long Deadlocks() const { return deadlocks_.load(); }

private:
    static long long Now()
    {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }

    void Watch()
    {
        std::unique_lock<std::mutex> guard(mutex_);
        const auto period = limit_ / 20;
        while (!wake_.wait_for(guard, period, [this] { return done_; })) {
            const long long now = Now();
            const long long limit = std::chrono::duration_cast<std::chrono::nanoseconds>(limit_).count();
            bool stuck = false;
            for (const Slot& slot : slots_)
                if (slot.call.load(std::memory_order_acquire) != nullptr
                    && now - slot.since.load(std::memory_order_relaxed) > limit)
                    stuck = true;
            if (stuck)
                Report(now);
        }
    }

    [[noreturn]] void Report(long long now)
    {
        deadlocks_.fetch_add(1);
        std::fprintf(stderr, "[watchdog] no progress for %lld ms; what every actor is doing:\n",
            static_cast<long long>(limit_.count()));
        const std::size_t used = next_.load() < SlotCount ? next_.load() : SlotCount;
        for (std::size_t i = 0; i < used; ++i) {
            const Slot& slot = slots_[i];
            const char* call = slot.call.load();
            const char* actor = slot.actor.load();
            std::fprintf(stderr, "[watchdog]   %-22s %s%s\n", actor != nullptr ? actor : "?",
                call != nullptr ? call : "(between calls)",
                call != nullptr ? (" for " + std::to_string((now - slot.since.load()) / 1000000) + " ms").c_str() : "");
        }
        std::fprintf(stderr, "[figure] %s watchdog: deadlocks=1\n", name_);
        std::fflush(stderr);
        std::fflush(stdout);
        if (beforeEnding_)
            beforeEnding_();
        std::abort();
    }

    static long long NextGeneration()
    {
        static std::atomic<long long> generations { 0 };
        return generations.fetch_add(1);
    }

    // Tells this watchdog's slots from those of an earlier one at the same address.
    const long long generation_ = NextGeneration();
    const char* const name_;
    const std::chrono::milliseconds limit_;
    const std::function<void()> beforeEnding_;
    std::array<Slot, SlotCount> slots_ {};
    std::atomic<std::size_t> next_ { 0 };
    std::atomic<long long> deadlocks_ { 0 };
    std::mutex mutex_;
    std::condition_variable wake_;
    bool done_ = false;
    std::thread thread_;
};

} // namespace Halvrin::Testing
