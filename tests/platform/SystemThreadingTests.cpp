// Locks, events, atomic counters and threads of the System stand-in.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "System/Threading.h"
#include "TestSupport.h"
#include "ThreadNames.h"

namespace {

using namespace Halvrin::System::Threading;
using Halvrin::Testing::Eventually;
using Halvrin::Testing::Limit;
using Halvrin::Testing::Signal;

// The common test limit in the form that AutoResetEvent::Wait takes. Threads wait with it so that
// a missing Set ends in a failed check instead of a hang.
unsigned int WaitLimitMs()
{
    return static_cast<unsigned int>(Limit().count());
}

// Runs `body(index)` on `count` threads at once and waits for all of them.
template <class Body> void RunOnThreads(int count, Body body)
{
    std::vector<std::thread> threads;
    for (int index = 0; index < count; ++index)
        threads.emplace_back(body, index);
    // Joining before returning lets a body capture the caller's locals by reference, and lets the
    // caller read plain variables afterwards without a lock.
    for (std::thread& thread : threads)
        thread.join();
}

// Spin count 0 blocks at once, the default spins first: both paths must exclude.
class CriticalSectionTest : public ::testing::TestWithParam<unsigned int> { };

TEST_P(CriticalSectionTest, OwnerTakesItAgainAndOthersWaitUntilTheLastUnlock)
{
    CriticalSection lock(GetParam());
    lock.Lock();
    lock.Lock();
    // The owner's TryLock counts as a third hold. Two Unlocks leave one, which still keeps others
    // out, and the third frees the lock.
    ASSERT_TRUE(lock.TryLock());

    // Needs a thread of its own, because TryLock on the owning thread would succeed. That thread
    // also releases what it took, and the join comes before the plain bool is read.
    const auto tryFromOtherThread = [&] {
        bool taken = false;
        std::thread([&] {
            taken = lock.TryLock();
            if (taken)
                lock.Unlock();
        }).join();
        return taken;
    };
    EXPECT_FALSE(tryFromOtherThread());
    lock.Unlock();
    lock.Unlock();
    EXPECT_FALSE(tryFromOtherThread()) << "one Lock is still held";
    lock.Unlock();
    EXPECT_TRUE(tryFromOtherThread());
}

TEST_P(CriticalSectionTest, ExcludesOtherThreads)
{
    CriticalSection lock(GetParam());
    long counter = 0; // deliberately not atomic: the lock alone protects it
    constexpr int kThreads = 8;
    constexpr int kRounds = 20000;
    RunOnThreads(kThreads, [&](int) {
        for (int round = 0; round < kRounds; ++round) {
            lock.Lock();
            lock.Lock(); // re-entry inside the contended section
            ++counter;
            lock.Unlock();
            lock.Unlock();
        }
    });
    // Expects 8 * 20000 = 160000. Two threads inside at once could read the same old value and
    // lose an increment.
    EXPECT_EQ(counter, long { kThreads } * kRounds);
}

INSTANTIATE_TEST_SUITE_P(SpinCounts, CriticalSectionTest, ::testing::Values(0u, 4000u));

TEST(RWCriticalSectionTest, ReadersShareAndWritersExclude)
{
    RWCriticalSection lock;

    // Two readers hold it at the same time: the second gets in while the first waits
    // inside for it.
    Signal secondInside;
    lock.ReadLock();
    std::thread reader([&] {
        lock.ReadLock();
        secondInside.Notify();
        lock.ReadUnlock();
    });
    // Not an ASSERT: returning here would destroy a joinable std::thread, which terminates the
    // program. If the reader was kept out, the ReadUnlock below lets it in and the join can
    // finish.
    EXPECT_TRUE(secondInside.WaitFor(1)) << "a second reader was kept out";
    lock.ReadUnlock();
    reader.join();

    // Writers keep two fields equal; readers must never see them differ.
    long first = 0;
    long second = 0;
    std::atomic<bool> torn { false };
    RunOnThreads(6, [&](int index) {
        for (int round = 0; round < 5000; ++round) {
            // Indexes 0, 2 and 4 write while 1, 3 and 5 read, hence the 3 * 5000 expected below.
            if (index % 2 == 0) {
                lock.WriteLock();
                // Until the next line has run, the fields differ by one. A reader admitted in
                // between would set torn.
                ++first;
                ++second;
                lock.WriteUnlock();
            } else {
                lock.ReadLock();
                if (first != second)
                    torn = true;
                lock.ReadUnlock();
            }
        }
    });
    EXPECT_FALSE(torn);
    EXPECT_EQ(first, 3 * 5000);
    EXPECT_EQ(second, first);
}

TEST(AutoResetEventTest, OneWaitConsumesOneSet)
{
    AutoResetEvent initiallySet(true);
    EXPECT_TRUE(initiallySet.Wait(0));
    EXPECT_FALSE(initiallySet.Wait(0)) << "the first Wait must have cleared it";

    AutoResetEvent event;
    EXPECT_FALSE(event.Wait(0));
    EXPECT_TRUE(event.Set());
    EXPECT_TRUE(event.Set()); // setting a set event changes nothing
    EXPECT_TRUE(event.Wait(0));
    EXPECT_FALSE(event.Wait(0));

    EXPECT_TRUE(event.Set());
    // Reset withdraws a Set that no Wait has consumed yet.
    EXPECT_TRUE(event.Reset());
    EXPECT_FALSE(event.Wait(0));
}

TEST(AutoResetEventTest, TimedWaitGivesUpWhenNobodySets)
{
    AutoResetEvent event;
    // A nonzero timeout checks the path that gives up after waiting, where Wait(0) just polls.
    EXPECT_FALSE(event.Wait(20u));
}

TEST(AutoResetEventTest, EachSetReleasesOneWaiter)
{
    AutoResetEvent event;
    std::atomic<int> released { 0 };
    std::atomic<int> timedOut { 0 };
    Signal waiting;
    std::vector<std::thread> waiters;
    for (int index = 0; index < 2; ++index) {
        waiters.emplace_back([&, index] {
            waiting.Notify();
            // One waiter uses the untimed Wait and the other the timed one, so both forms share an
            // event. A timed wait that misses its Set shows up in timedOut.
            const bool woken = index == 0 ? event.Wait() : event.Wait(WaitLimitMs());
            (woken ? released : timedOut)++;
        });
    }
    // Notify comes before Wait, so a waiter may not be blocked yet when Set is called. The event
    // then stays set until it arrives.
    ASSERT_TRUE(waiting.WaitFor(2));
    event.Set();
    // The first Set must be consumed before the second is made. Two in a row would merge into one
    // and leave a waiter behind.
    ASSERT_TRUE(Eventually([&] { return released == 1; }));
    event.Set();
    ASSERT_TRUE(Eventually([&] { return released == 2; }));
    for (std::thread& waiter : waiters)
        waiter.join();
    EXPECT_EQ(timedOut, 0);
    // If one Set had released both waiters, the other would still be pending here.
    EXPECT_FALSE(event.Wait(0)) << "both sets were consumed";
}

// The waiter owns the event and destroys it as soon as Wait returns, while Set may
// still be on its way out: Set must not touch the event after waking the waiter.
TEST(AutoResetEventTest, WaiterMayDestroyTheEventAsSoonAsItWakes)
{
    // Repeated because the waiter has to delete the event in the short time before Set returns,
    // which a single round may not hit.
    for (int round = 0; round < 200; ++round) {
        auto* event = new AutoResetEvent;
        std::thread waiter([event] {
            event->Wait();
            delete event;
        });
        // The last use of the event on this thread, since the waiter may have deleted it by the
        // time Set returns.
        event->Set();
        waiter.join();
    }
}

TEST(InterlockedTest, SingleThreadResults)
{
    volatile int value = 5;
    EXPECT_EQ(Interlocked::Increment(&value), 6);
    EXPECT_EQ(Interlocked::Decrement(&value), 5);
    // Add returns the new value, 5 - 7 = -2, while Exchange on the next line returns the value it
    // replaced.
    EXPECT_EQ(Interlocked::Add(&value, -7), -2);
    EXPECT_EQ(Interlocked::Exchange(&value, 40), -2);
    EXPECT_EQ(value, 40);
    // The new value comes before the expected one: 41 is stored if 39 is found. The value is 40,
    // so nothing is stored.
    EXPECT_EQ(Interlocked::CompareExchange(&value, 41, 39), 40) << "mismatch returns what was found";
    EXPECT_EQ(value, 40);
    EXPECT_EQ(Interlocked::CompareExchange(&value, 41, 40), 40) << "match returns the old value";
    EXPECT_EQ(value, 41);

    volatile unsigned int count = 0;
    // Unsigned counts wrap: 0 - 1 gives the largest value, and the Increment after it returns to
    // 0.
    EXPECT_EQ(Interlocked::Decrement(&count), ~0u);
    EXPECT_EQ(Interlocked::Increment(&count), 0u);
}

TEST(InterlockedTest, NoUpdateIsLostUnderContention)
{
    volatile int counter = 0;
    volatile unsigned int unsignedCounter = 0;
    volatile int casCounter = 0;
    volatile int sum = 0;
    constexpr int kThreads = 8;
    constexpr int kRounds = 10000;
    RunOnThreads(kThreads, [&](int index) {
        for (int round = 0; round < kRounds; ++round) {
            Interlocked::Increment(&counter);
            // Two increments and one decrement add 1 a round, so a lost update of either kind
            // changes the total.
            Interlocked::Increment(&unsignedCounter);
            Interlocked::Increment(&unsignedCounter);
            Interlocked::Decrement(&unsignedCounter);
            Interlocked::Add(&sum, index);
            int seen = 0; // a guess: a failed exchange returns the real value
            for (;;) {
                // If the counter is 5, the guess of 0 fails and returns 5, and the next try stores
                // 6 unless another thread was faster. Each thread leaves the loop after exactly
                // one successful increment.
                const int found = Interlocked::CompareExchange(&casCounter, seen + 1, seen);
                if (found == seen)
                    break;
                seen = found;
            }
        }
    });
    EXPECT_EQ(counter, kThreads * kRounds);
    EXPECT_EQ(unsignedCounter, unsigned { kThreads * kRounds });
    EXPECT_EQ(casCounter, kThreads * kRounds);
    // Each round adds 0 + 1 + ... + 7 = 28 over the eight threads, so 10000 rounds give 280000.
    EXPECT_EQ(sum, kRounds * (kThreads * (kThreads - 1) / 2));
}

// A thread whose Run waits for the test to let it finish.
class GatedThread : public Thread {
public:
    // Stop has to be called here and not left to the base destructor: the members that Run uses
    // are destroyed before the base destructor begins.
    ~GatedThread() override { Stop(); }

    int Run() override
    {
        ++runs;
        started.Notify();
        // Bounded, so that a test which fails before setting the gate still gets through the Stop
        // in the destructor.
        gate.Wait(WaitLimitMs());
        return 7;
    }

    std::atomic<int> runs { 0 };
    Signal started;
    AutoResetEvent gate;
};

TEST(ThreadTest, StartRunsOnceAndStopWaitsForRun)
{
    GatedThread thread;
    EXPECT_FALSE(thread.IsRunning());
    ASSERT_TRUE(thread.Start());
    // Waits until Run is under way, so the checks below see a thread that is held at the gate and
    // cannot finish early.
    ASSERT_TRUE(thread.started.WaitFor(1));
    EXPECT_TRUE(thread.IsRunning());
    EXPECT_FALSE(thread.Start()) << "already running";

    // The gate must open before Stop, which waits for Run; in the other order Stop would sit out
    // the gate's time limit.
    thread.gate.Set();
    thread.Stop();
    EXPECT_FALSE(thread.IsRunning());
    EXPECT_EQ(thread.runs, 1);
    thread.Stop(); // twice: harmless

    // A finished thread may be started again.
    ASSERT_TRUE(thread.Start());
    // Run may not have reached the gate yet. The event keeps the Set until it does.
    thread.gate.Set();
    thread.Stop();
    EXPECT_EQ(thread.runs, 2);
}

TEST(ThreadTest, StopOnANeverStartedThreadReturns)
{
    GatedThread thread;
    thread.Stop();
    thread.Stop();
    EXPECT_FALSE(thread.IsRunning());
    EXPECT_EQ(thread.runs, 0);
}

TEST(ThreadTest, StopAndStartFromInsideRunReturnAtOnce)
{
    class SelfStoppingThread : public Thread {
    public:
        ~SelfStoppingThread() override { Stop(); }
        int Run() override
        {
            // Called on the thread that Stop would wait for, so it has to return without waiting.
            // Run is still active afterwards, which is why Start must refuse and IsRunning must
            // stay true.
            Stop();
            startedAgain = Start();
            stillRunning = IsRunning();
            done.Notify();
            return 0;
        }
        // Both flags start at the opposite of what is expected, so a Run that skips them fails the
        // test.
        bool startedAgain = true;
        bool stillRunning = false;
        Signal done;
    };

    SelfStoppingThread thread;
    ASSERT_TRUE(thread.Start());
    ASSERT_TRUE(thread.done.WaitFor(1)) << "Stop inside Run waited for itself";
    // From outside, Stop does wait for Run, and the plain flags are read after that.
    thread.Stop();
    EXPECT_FALSE(thread.startedAgain);
    EXPECT_TRUE(thread.stillRunning);
}

TEST(ThreadTest, RunMayDestroyItsOwnThreadObject)
{
    class SelfDeletingThread : public Thread {
    public:
        explicit SelfDeletingThread(Signal& destroyed)
            : destroyed_(destroyed)
        { }
        ~SelfDeletingThread() override
        {
            // Runs on the thread itself, by way of the delete in Run, so it relies on Stop not
            // waiting for its own thread.
            Stop();
            destroyed_.Notify();
        }
        int Run() override
        {
            // Nothing after this may touch a member; Run just returns a constant.
            delete this;
            return 0;
        }

    private:
        Signal& destroyed_;
    };

    static Signal destroyed; // outlives the thread, which finishes after the test
    auto* thread = new SelfDeletingThread(destroyed);
    // Once started, the object belongs to its Run and may be deleted even before Start returns, so
    // the test does not use the pointer again.
    ASSERT_TRUE(thread->Start());
    EXPECT_TRUE(destroyed.WaitFor(1));
}

TEST(ThreadTest, BaseDestructorWaitsForRun)
{
    // No Stop of its own: the base destructor has to wait.
    class UnstoppedThread : public Thread {
    public:
        UnstoppedThread(Signal& started, AutoResetEvent& gate, std::atomic<bool>& finished)
            : started_(started)
            , gate_(gate)
            , finished_(finished)
        { }
        int Run() override
        {
            // The object is being destroyed while Run waits, so Run keeps what it needs.
            AutoResetEvent& gate = gate_;
            std::atomic<bool>& finished = finished_;
            started_.Notify();
            gate.Wait(WaitLimitMs());
            finished = true;
            return 0;
        }

    private:
        Signal& started_;
        AutoResetEvent& gate_;
        std::atomic<bool>& finished_;
    };

    Signal started;
    AutoResetEvent gate;
    std::atomic<bool> finished { false };
    // Records whether Run had finished at the moment delete returned, not merely that the object
    // is gone.
    std::atomic<bool> destroyed { false };
    // The delete needs a thread of its own: it blocks until Run ends, and Run waits for the gate
    // that the main thread opens below.
    std::thread destroyer([&] {
        auto* thread = new UnstoppedThread(started, gate, finished);
        ASSERT_TRUE(thread->Start());
        ASSERT_TRUE(started.WaitFor(1));
        delete thread;
        destroyed = finished.load();
    });
    ASSERT_TRUE(started.WaitFor(1));
    gate.Set();
    destroyer.join();
    EXPECT_TRUE(destroyed) << "the destructor returned before Run did";
}

struct NameCase {
    const char* given;
    const char* keptOnLinux;

    // Linux keeps 15 bytes of a name; Windows keeps names of any length.
    const char* Kept() const
    {
#if defined(_WIN32)
        return given;
#else
        return keptOnLinux;
#endif
    }

    // The name given, in the test's name, instead of the bytes of the pointers.
    friend void PrintTo(const NameCase& names, std::ostream* out)
    {
        *out << '"' << names.given << '"';
    }
};

class ThreadNameTest : public ::testing::TestWithParam<NameCase> { };

TEST_P(ThreadNameTest, NameIsCutToWhatThePlatformKeeps)
{
    class NamedThread : public Thread {
    public:
        explicit NamedThread(const char* name)
            : name_(name)
        { }
        ~NamedThread() override { Stop(); }
        int Run() override
        {
            SetThreadName(name_);
            // Read back inside Run, because the name belongs to the thread that set it.
            seen = Halvrin::Testing::CurrentThreadName();
            return 0;
        }
        std::string seen;

    private:
        const char* name_;
    };

    NamedThread thread(GetParam().given);
    ASSERT_TRUE(thread.Start());
    // Stop waits for Run to end, so seen is complete when it is compared.
    thread.Stop();
    EXPECT_EQ(thread.seen, GetParam().Kept());
}

// The third name has 22 bytes, and its first 15 end just before the second dot. In the last, 14
// letters precede a two-byte character, so a cut at 15 would keep half of it and 14 bytes remain.
INSTANTIATE_TEST_SUITE_P(Names, ThreadNameTest,
    ::testing::Values(NameCase { "io", "io" }, NameCase { "exactly15bytes!", "exactly15bytes!" },
        NameCase { "Halvrin.Network.Worker", "Halvrin.Network" },
        // a two-byte character across the cut is dropped whole
        NameCase { "abcdefghijklmn\xc3\xa9xyz", "abcdefghijklmn" }));

} // namespace
