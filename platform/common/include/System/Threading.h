// Locks, events, atomic counters and threads.
//
// Every class here may be used from any thread. None of them may be copied.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>

#include "System/Export.h"

namespace Halvrin::System::Threading {

// An exclusive lock that the thread holding it may take again; each Lock needs its
// own Unlock. A contended Lock spins `spinCount` times before it sleeps.
class HALVRIN_SYSTEM_API CriticalSection {
public:
    explicit CriticalSection(unsigned int spinCount = 4000);
    ~CriticalSection();
    CriticalSection(const CriticalSection&) = delete;
    CriticalSection& operator=(const CriticalSection&) = delete;

    void Lock();
    bool TryLock();
    void Unlock();

private:
    void LockContended();

    // 0 free, 1 held, 2 held and a thread may sleep on it (Unlock wakes one).
    std::atomic<int> state_ { 0 };
    // The holder's token, written and cleared by the holder only: a thread that
    // reads its own token holds the lock.
    std::atomic<const void*> owner_ { nullptr };
    unsigned int depth_ = 0; // the holder's Locks not yet undone; touched by the holder only
    unsigned int spinCount_;
};

// Many readers or one writer. Not re-entrant: a thread holding it in either mode
// must not take it again.
class HALVRIN_SYSTEM_API RWCriticalSection {
public:
    RWCriticalSection();
    ~RWCriticalSection();
    RWCriticalSection(const RWCriticalSection&) = delete;
    RWCriticalSection& operator=(const RWCriticalSection&) = delete;

    void ReadLock();
    void ReadUnlock();
    void WriteLock();
    void WriteUnlock();

private:
    std::shared_mutex mutex_;
};

// An event that one Wait consumes: Wait blocks until the event is set and clears it
// as it returns. Set on a set event changes nothing. The results are always true,
// except for a timed Wait that gave up.
class HALVRIN_SYSTEM_API AutoResetEvent {
public:
    explicit AutoResetEvent(bool initialState = false);
    ~AutoResetEvent();
    AutoResetEvent(const AutoResetEvent&) = delete;
    AutoResetEvent& operator=(const AutoResetEvent&) = delete;

    bool Set();
    bool Reset();
    bool Wait();
    // Waits at most `milliseconds`; true when the event was set (and is now cleared).
    bool Wait(unsigned int milliseconds);

private:
    std::mutex mutex_;
    std::condition_variable signalled_;
    bool set_;
};

// Atomic read-modify-write on shared counters. Each returns the new value, except
// Exchange and CompareExchange, which return the value found.
namespace Interlocked {
HALVRIN_SYSTEM_API int Increment(volatile int* value);
HALVRIN_SYSTEM_API unsigned int Increment(volatile unsigned int* value);
HALVRIN_SYSTEM_API int Decrement(volatile int* value);
HALVRIN_SYSTEM_API unsigned int Decrement(volatile unsigned int* value);
HALVRIN_SYSTEM_API int Add(volatile int* value, int amount);
HALVRIN_SYSTEM_API int Exchange(volatile int* value, int newValue);
HALVRIN_SYSTEM_API int CompareExchange(volatile int* value, int newValue, int expected);
} // namespace Interlocked

// A thread that runs the subclass's Run once. Start begins it; Stop waits for Run to
// return. Stop is harmless on a thread never started or already finished, and on the
// thread itself (it then returns without waiting). A subclass calls Stop in its own
// destructor, before the members that Run uses are gone; the base destructor waits
// too, as a last resort.
class HALVRIN_SYSTEM_API Thread {
public:
    Thread();
    virtual ~Thread();
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    // The body of the thread; its result is kept as the exit code.
    virtual int Run() = 0;

    // False when the thread is already running or cannot be created.
    bool Start();
    void Stop();

    // Whether Start succeeded and Run has not yet returned.
    bool IsRunning() const;

protected:
    // Names the calling thread (the name is cut to what the platform keeps, 15 bytes
    // on Linux). Meant to be called inside Run.
    void SetThreadName(const char* name);

private:
    struct State;
    State* state_;
};

} // namespace Halvrin::System::Threading
