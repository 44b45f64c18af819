// A thread that runs its owner's Run once.
//
// The running thread and the Thread object share the State: the thread holds a reference
// until its last instruction, so that a Run that destroys its own Thread object (and
// with it the object's reference) leaves the thread something valid to finish on.
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "System/Threading.h"
#include "threading/ThreadName.h"

namespace Halvrin::System::Threading {

namespace {
// The State of the Thread whose Run the calling thread is executing, if any. Stop,
// Start and the destructor compare against it to recognise a call from inside Run.
thread_local const void* stateOfThisThread = nullptr;
} // namespace

struct Thread::State {
    // The Thread object holds one reference, a started thread one more until it ends.
    std::atomic<unsigned int> references { 1 };
    // Serialises Start, Stop and the destructor against each other. The running thread
    // never takes it, so a Stop that joins while holding it cannot deadlock.
    std::mutex control;
    std::thread thread;
    std::atomic<bool> running { false };
    std::atomic<int> exitCode { 0 };

    void Release()
    {
        if (references.fetch_sub(1, std::memory_order_acq_rel) == 1)
            delete this;
    }
};

Thread::Thread()
    : state_(new State)
{ }

Thread::~Thread()
{
    if (stateOfThisThread == state_) {
        // Destroyed from inside its own Run: the thread cannot wait for itself, so it
        // is let go and finishes on its own reference to the State.
        std::lock_guard<std::mutex> guard(state_->control);
        if (state_->thread.joinable())
            state_->thread.detach();
    } else {
        Stop();
    }
    state_->Release();
}

bool Thread::Start()
{
    if (stateOfThisThread == state_)
        return false; // Run itself asking: the thread is running by definition.

    State* const state = state_;
    std::lock_guard<std::mutex> guard(state->control);
    if (state->running.load(std::memory_order_acquire))
        return false;
    if (state->thread.joinable())
        state->thread.join(); // A previous run that returned but was never waited for.

    state->running.store(true, std::memory_order_relaxed);
    state->references.fetch_add(1, std::memory_order_relaxed);
    try {
        state->thread = std::thread([this, state] {
            stateOfThisThread = state;
            state->exitCode.store(Run(), std::memory_order_relaxed);
            // From here on `this` may be gone: only the State is touched.
            state->running.store(false, std::memory_order_release);
            stateOfThisThread = nullptr;
            state->Release();
        });
    } catch (const std::system_error&) {
        state->running.store(false, std::memory_order_relaxed);
        state->references.fetch_sub(1, std::memory_order_relaxed);
        return false;
    }
    return true;
}

void Thread::Stop()
{
    if (stateOfThisThread == state_)
        return; // Called from inside Run: waiting for itself would never end.
    std::lock_guard<std::mutex> guard(state_->control);
    if (state_->thread.joinable())
        state_->thread.join();
}

bool Thread::IsRunning() const
{
    return state_->running.load(std::memory_order_acquire);
}

void Thread::SetThreadName(const char* name)
{
    if (name == nullptr)
        return;
    const std::size_t limit = Internal::kThreadNameLimit;
    if (limit == 0) {
        Internal::NameCallingThread(name);
        return;
    }
    std::string shortName(name, strnlen(name, limit + 1));
    if (shortName.size() > limit) {
        std::size_t length = limit;
        // Do not leave half a UTF-8 character at the end: back off its continuation bytes
        // and its lead byte.
        const auto isContinuation
            = [&](std::size_t at) { return (static_cast<unsigned char>(name[at]) & 0xC0) == 0x80; };
        while (length > 0 && isContinuation(length))
            --length;
        shortName.resize(length);
    }
    Internal::NameCallingThread(shortName.c_str());
}

} // namespace Halvrin::System::Threading
