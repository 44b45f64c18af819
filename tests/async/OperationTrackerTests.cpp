// The tracker's keys and the event that its owner waits on.
#include <memory>
#include <ostream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Async/OperationTracker.h"
#include "TestSupport.h"

namespace Halvrin::Network {
namespace {

using Halvrin::Testing::Signal;
using Impl::OperationTracker;

// Wait(0) only looks: whether the tracker is empty (and its event signalled) now.
bool IsSignalled(OperationTracker& tracker)
{
    return tracker.Wait(0u);
}

// Runs a blocking Wait on a thread of its own and tells when it returned.
class Waiter {
public:
    explicit Waiter(OperationTracker& tracker)
        : thread_([this, &tracker] {
            tracker.Wait();
            returned_.Notify();
        })
    { }
    ~Waiter() { thread_.join(); }
    bool Returned() { return returned_.WaitFor(1); }
    bool ReturnedYet() { return returned_.Count() > 0; }

private:
    Signal returned_;
    std::thread thread_;
};

TEST(OperationTracker, NewTrackerIsSignalled)
{
    OperationTracker tracker;
    EXPECT_TRUE(IsSignalled(tracker));
    Waiter waiter(tracker);
    EXPECT_TRUE(waiter.Returned());
}

TEST(OperationTracker, WaitingTwiceOnAnEmptyTrackerReturnsBothTimes)
{
    OperationTracker tracker;
    tracker.Add(1);
    tracker.Remove(1);
    {
        Waiter first(tracker);
        EXPECT_TRUE(first.Returned());
    }
    Waiter second(tracker);
    EXPECT_TRUE(second.Returned());
    EXPECT_TRUE(IsSignalled(tracker));
}

// One Add or Remove on a tracker, and whether it must be empty (signalled) after it.
struct TrackerStep {
    bool add;
    OperationTracker::Key key;
    bool signalledAfter;
};

struct TrackerCase {
    const char* name;
    std::vector<TrackerStep> steps;
};

void PrintTo(const TrackerCase& c, std::ostream* out)
{
    *out << c.name;
}

class OperationTrackerSteps : public testing::TestWithParam<TrackerCase> { };

TEST_P(OperationTrackerSteps, IsSignalledExactlyWhenNothingIsRecorded)
{
    OperationTracker tracker;
    int number = 0;
    for (const TrackerStep& step : GetParam().steps) {
        SCOPED_TRACE(
            testing::Message() << "step " << ++number << (step.add ? ": Add(" : ": Remove(") << step.key << ")");
        if (step.add)
            tracker.Add(step.key);
        else
            tracker.Remove(step.key);
        EXPECT_EQ(IsSignalled(tracker), step.signalledAfter);
    }
}

constexpr bool add = true;
constexpr bool remove = false;

INSTANTIATE_TEST_SUITE_P(OperationTracker, OperationTrackerSteps,
    testing::Values(
        // A key may be recorded twice; one 7 is still recorded after the first Remove.
        TrackerCase { "DuplicateKeyNeedsOneRemovePerAdd",
            { { add, 7, false }, { add, 7, false }, { remove, 7, false }, { remove, 7, true } } },
        // The second Remove of 1 finds none: 1 was removed already, 2 is left.
        TrackerCase { "RemovingTheFirstOfTwoKeysLeavesTheSecond",
            { { add, 1, false }, { add, 2, false }, { remove, 1, false }, { remove, 1, false }, { remove, 2, true } } },
        // An empty tracker stays signalled, a full one stays not.
        TrackerCase { "RemovingAnUnknownKeyChangesNothing",
            { { remove, 9, true }, { add, 3, false }, { remove, 9, false }, { remove, 3, true } } }),
    [](const testing::TestParamInfo<TrackerCase>& info) { return info.param.name; });

// Many keys at once, as an owner with many links has: each is found again after the
// table has grown and after keys near it were taken out, and one taken out already is
// not found again.
TEST(OperationTracker, ManyKeysAreEachRemovedOnceInAnyOrder)
{
    OperationTracker tracker;
    constexpr OperationTracker::Key keyCount = 3000;
    // Runs of numbers, as sockets come, and 0, which is a key like any other.
    for (OperationTracker::Key key = 0; key < keyCount; ++key)
        tracker.Add(key * 4);
    for (OperationTracker::Key key = 0; key < keyCount; key += 2)
        tracker.Remove(key * 4);
    for (OperationTracker::Key key = 0; key < keyCount; key += 2)
        tracker.Remove(key * 4);
    ASSERT_FALSE(IsSignalled(tracker)) << "a Remove took out a key other than its own";
    for (OperationTracker::Key key = keyCount - 1; key > 1; key -= 2) {
        tracker.Remove(key * 4);
        ASSERT_FALSE(IsSignalled(tracker)) << "key " << key * 4 << " was lost";
    }
    tracker.Remove(4);
    EXPECT_TRUE(IsSignalled(tracker));
}

TEST(OperationTracker, WaiterIsReleasedByTheLastRemoveFromAnotherThread)
{
    OperationTracker tracker;
    tracker.Add(10);
    tracker.Add(11);
    Waiter waiter(tracker);
    std::thread([&] { tracker.Remove(10); }).join();
    EXPECT_FALSE(waiter.ReturnedYet());
    EXPECT_FALSE(IsSignalled(tracker));
    std::thread([&] { tracker.Remove(11); }).join();
    EXPECT_TRUE(waiter.Returned());
}

TEST(OperationTracker, EveryConcurrentWaiterIsReleased)
{
    OperationTracker tracker;
    tracker.Add(5);
    std::vector<std::unique_ptr<Waiter>> waiters;
    for (int i = 0; i < 4; ++i)
        waiters.push_back(std::make_unique<Waiter>(tracker));
    tracker.Remove(5);
    for (auto& waiter : waiters)
        EXPECT_TRUE(waiter->Returned());
}

TEST(OperationTracker, WaitWithALimitGivesUpWhileKeysAreRecorded)
{
    OperationTracker tracker;
    tracker.Add(1);
    EXPECT_FALSE(tracker.Wait(1u));
    tracker.Remove(1);
    EXPECT_TRUE(tracker.Wait(1u));
}

TEST(OperationTracker, ManyThreadsAddingAndRemovingEndEmpty)
{
    OperationTracker tracker;
    constexpr int threadCount = 8;
    constexpr int rounds = 2000;
    std::vector<std::thread> threads;
    for (int t = 0; t < threadCount; ++t) {
        threads.emplace_back([&tracker, t] {
            for (int i = 0; i < rounds; ++i) {
                tracker.Add(static_cast<OperationTracker::Key>(t));
                tracker.Add(static_cast<OperationTracker::Key>(100 + i));
                tracker.Remove(static_cast<OperationTracker::Key>(100 + i));
                tracker.Remove(static_cast<OperationTracker::Key>(t));
            }
        });
    }
    Waiter waiter(tracker);
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_TRUE(waiter.Returned());
    EXPECT_TRUE(IsSignalled(tracker));
}

// The owner waits before it destroys the tracker; the destructor itself must not, or
// an owner that gives up on keys (a failed set-up, say) would hang. The destruction
// runs on a thread of its own so that a destructor that blocks fails this test within
// the time limit instead of holding it until the suite gives up; that thread is then
// left behind, with what it uses kept alive.
TEST(OperationTracker, DestroyingWithKeysLeftDoesNotWait)
{
    auto* tracker = new OperationTracker;
    tracker->Add(1);
    tracker->Add(2);
    tracker->Add(2);
    auto destroyed = std::make_shared<Signal>();
    std::thread destroyer([tracker, destroyed] {
        delete tracker;
        destroyed->Notify();
    });
    const bool returned = destroyed->WaitFor(1);
    if (returned)
        destroyer.join();
    else
        destroyer.detach();
    EXPECT_TRUE(returned) << "destroying a tracker with keys left blocked";
}

} // namespace
} // namespace Halvrin::Network
