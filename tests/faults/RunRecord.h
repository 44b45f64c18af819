// What one run of a scenario saw, from the test thread and from the callbacks on pool
// threads: the calls that reported a failure, the links that ended early, and the
// problems, which are broken promises of the library (an undocumented error code, an
// exception where none is documented, a wait that never ended, a closed callback
// missing). A run with a problem fails the test.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "Network/Types.h"
#include "System/Diagnostics.h"
#include "TestSupport.h"

namespace Halvrin::Testing::Faults {

class RunRecord {
public:
    // A promise of the library was broken.
    void Problem(const std::string& what)
    {
        std::lock_guard<std::mutex> guard(mutex_);
        problems_.push_back(what);
        changed_.notify_all();
    }

    // A call reported a failure in a documented way, or a link ended before the
    // scenario closed it: what the scenario waits for may never come now.
    void Ended(const std::string& what)
    {
        std::lock_guard<std::mutex> guard(mutex_);
        if (tearingDown_)
            return;
        endings_.push_back(what);
        ended_ = true;
        changed_.notify_all();
    }

    // The scenario closes and destroys what it built and waits for nothing more. From
    // now on a link may close under a callback that still posts to it (NotStarted):
    // such answers are still checked, but no longer count as ending the run early.
    void BeginTeardown()
    {
        std::lock_guard<std::mutex> guard(mutex_);
        tearingDown_ = true;
    }

    // Wakes the waits after a callback changed what they look at.
    void Changed()
    {
        std::lock_guard<std::mutex> guard(mutex_);
        changed_.notify_all();
    }

    // Waits until `event` holds or the run has ended early. A wait that reaches its
    // limit with neither is a hang: the library lost an event without a trace.
    bool WaitFor(const char* what, const std::function<bool()>& event)
    {
        std::unique_lock<std::mutex> guard(mutex_);
        const bool done = changed_.wait_for(guard, Limit(), [&] { return ended_ || event(); });
        if (!done) {
            ++hangs_;
            problems_.push_back(std::string("hang: waited in vain for ") + what);
        }
        return done && !ended_;
    }

    bool EndedEarly()
    {
        std::lock_guard<std::mutex> guard(mutex_);
        return ended_;
    }

    std::vector<std::string> Problems()
    {
        std::lock_guard<std::mutex> guard(mutex_);
        return problems_;
    }

    std::vector<std::string> Endings()
    {
        std::lock_guard<std::mutex> guard(mutex_);
        return endings_;
    }

    int Hangs()
    {
        std::lock_guard<std::mutex> guard(mutex_);
        return hangs_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> problems_;
    std::vector<std::string> endings_;
    bool ended_ = false;
    bool tearingDown_ = false;
    int hangs_ = 0;
};

// Whether a failing call may let std::bad_alloc out (documented for calls that need a
// small record of the library's own).
enum class MayThrow { No, BadAlloc };

// Makes one call of the interface and checks how it failed, if it did: a false result
// must come with one of the `allowed` codes, std::bad_alloc only where documented.
// True when the call succeeded; otherwise the run is marked as ended early.
inline bool Checked(RunRecord& run, const char* call, std::initializer_list<unsigned int> allowed, MayThrow mayThrow,
    const std::function<bool()>& body)
{
    bool succeeded = false;
    unsigned int code = 0;
    try {
        succeeded = body();
        code = System::Diagnostics::GetLastError();
    } catch (const std::bad_alloc&) {
        if (mayThrow == MayThrow::No)
            run.Problem(std::string(call) + " let std::bad_alloc out");
        run.Ended(std::string(call) + ": std::bad_alloc");
        return false;
    } catch (...) {
        run.Problem(std::string(call) + " threw something other than std::bad_alloc");
        run.Ended(std::string(call) + ": exception");
        return false;
    }
    if (succeeded) {
        if (code != 0)
            run.Problem(std::string(call) + " succeeded with error code " + std::to_string(code));
        return true;
    }
    if (std::find(allowed.begin(), allowed.end(), code) == allowed.end())
        run.Problem(std::string(call) + " failed with undocumented code " + std::to_string(code));
    run.Ended(std::string(call) + ": code " + std::to_string(code));
    return false;
}

// The same for a CreateHandle: null must come with OutOfMemory.
template <class Handle> Handle* CheckedCreate(RunRecord& run, const char* call, const std::function<Handle*()>& body)
{
    Handle* handle = nullptr;
    Checked(run, call, { Network::ErrorCode::OutOfMemory }, MayThrow::No, [&] {
        handle = body();
        return handle != nullptr;
    });
    return handle;
}

} // namespace Halvrin::Testing::Faults
