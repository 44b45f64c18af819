// Systematic fault injection. Each scenario runs once untouched, counting the
// allocations of each heap and the work items it asks for; then once for every
// numbered call N of one kind, with exactly that call failing. Every run must end
// (a watchdog aborts a run that hangs), with every handle destroyed, every opened link
// reported closed, the live counters of both heaps back where they were, and each
// failure reported the way the library documents it.
//
// The counts differ a little between runs where threads race (which thread allocates
// first, whether a receive completes before the next is posted), so each run is
// counted again, and the numbers go on up to the largest count any run has shown. An
// N beyond a run's own count fails nothing; that run must simply succeed.
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <tuple>

#include "Injection.h"
#include "Reliability.h"
#include "RunRecord.h"
#include "Scenarios.h"
#include "TestSupport.h"
#include "Watchdog.h"

namespace Halvrin::Testing::Faults {

// What GoogleTest prints for the parameters of a case (and CTest shows beside its name).
void PrintTo(const Scenario& scenario, std::ostream* out)
{
    *out << scenario.name;
}

void PrintTo(Injection injection, std::ostream* out)
{
    *out << NameOf(injection);
}

namespace {

const Scenario kScenarios[] = {
    { "TcpEcho", TcpEcho },
    { "TcpEchoClosedByOwners", TcpEchoClosedByOwners },
    { "TcpEchoClosedWhenSent", TcpEchoClosedWhenSent },
    { "TcpEchoClientHalfCloses", TcpEchoClientHalfCloses },
    { "TcpEchoInParts", TcpEchoInParts },
    { "TcpEchoWithIdleLinks", TcpEchoWithIdleLinks },
    { "FilteredTcpEcho", FilteredTcpEcho },
    { "DatagramEcho", DatagramEcho },
    { "DatagramEchoStoppedFromCallback", DatagramEchoStoppedFromCallback },
    { "DatagramEchoOnSocketGroup", DatagramEchoOnSocketGroup },
    { "DatagramEchoOnSocketGroupStoppedFromCallback", DatagramEchoOnSocketGroupStoppedFromCallback },
};

const Injection kInjections[] = { Injection::MPHeapAllocation, Injection::SmartHeapAllocation, Injection::WorkItem };

struct RunOutcome {
    CallCounts counts;
    bool injected = false; // the armed call was reached and failed
    long leakedBlocks = 0;
    long leakedAllocations = 0;
    int hangs = 0;
    std::vector<std::string> problems;
    std::vector<std::string> endings;
};

RunOutcome RunOnce(const Scenario& scenario, Injection injection, unsigned long nth, Watchdog& watchdog)
{
    Switches::ResetAll();
    const long blocksBefore = Switches::LiveBlocks();
    const long allocationsBefore = Switches::LiveHeapAllocations();
    RunRecord record;
    Arm(injection, nth);
    {
        const std::string run
            = std::string(scenario.name) + " with " + NameOf(injection) + " call " + std::to_string(nth) + " failing";
        Watchdog::Call mark(watchdog.SlotOfThisThread("fault run"), run.c_str());
        scenario.run(record);
    }
    RunOutcome outcome;
    outcome.counts = CountsSinceArm();
    outcome.injected = Happened(injection);
    Switches::ResetAll();
    // Every thread of the run has been joined with its pool, so the counters are still.
    outcome.leakedBlocks = Switches::LiveBlocks() - blocksBefore;
    outcome.leakedAllocations = Switches::LiveHeapAllocations() - allocationsBefore;
    outcome.hangs = record.Hangs();
    outcome.problems = record.Problems();
    outcome.endings = record.Endings();
    return outcome;
}

std::string Describe(const std::vector<std::string>& lines)
{
    std::string text;
    for (const std::string& line : lines)
        text += "\n    " + line;
    return text;
}

// The figures of one scenario and injection kind; each failed check also fails the test.
struct Tally {
    long long runs = 0;
    long long injected = 0;
    // Failed calls that ended nothing early: a fallback made up for them (a refused
    // work item, a block used unshrunk), or they came after the scenario's last wait.
    long long absorbed = 0;
    long long leaks = 0;
    long long hangs = 0;
    long long problems = 0;

    void Add(const RunOutcome& outcome, const std::string& what)
    {
        ++runs;
        if (outcome.injected) {
            ++injected;
            if (outcome.endings.empty())
                ++absorbed;
        } else if (!outcome.endings.empty()) {
            ADD_FAILURE() << what << " was never reached, yet the run ended early:" << Describe(outcome.endings);
        }
        if (outcome.leakedBlocks != 0 || outcome.leakedAllocations != 0) {
            ++leaks;
            ADD_FAILURE() << what << " failing leaked " << outcome.leakedBlocks << " blocks and "
                          << outcome.leakedAllocations << " MPHeap allocations";
        }
        hangs += outcome.hangs;
        if (!outcome.problems.empty()) {
            ++problems;
            ADD_FAILURE() << what << " failing:" << Describe(outcome.problems)
                          << "\n  after:" << Describe(outcome.endings);
        }
    }
};

class FaultInjection : public ::testing::TestWithParam<std::tuple<Scenario, Injection>> { };

TEST_P(FaultInjection, EveryCallFailsInTurn)
{
    const Scenario scenario = std::get<0>(GetParam());
    const Injection injection = std::get<1>(GetParam());
    // Generous: a run takes milliseconds, but a hang inside the library can only be
    // told from a slow run by its length.
    Watchdog watchdog("faults", Limit(std::chrono::milliseconds(60000)));

    const RunOutcome clean = RunOnce(scenario, Injection::None, 0, watchdog);
    ASSERT_TRUE(clean.problems.empty()) << "untouched run:" << Describe(clean.problems);
    ASSERT_TRUE(clean.endings.empty()) << "untouched run ended early:" << Describe(clean.endings);
    ASSERT_EQ(clean.leakedBlocks, 0) << "untouched run leaked blocks";
    ASSERT_EQ(clean.leakedAllocations, 0) << "untouched run leaked MPHeap allocations";
    // A scenario that makes no call of this kind (datagrams queue no work item unless a
    // post fails) has nothing to fail in turn; its untouched run was checked above.

    // Every call is failed in turn, also in continuous integration: a run takes a few
    // milliseconds (tens under ThreadSanitizer). HALVRIN_RELIABILITY_FULL repeats each
    // one, since the threads race differently every time and a call then meets other
    // states of the library.
    const int repeats = Reliability::Count(1, 5);
    unsigned long highest = clean.counts.Of(injection);
    Tally tally;
    for (unsigned long nth = 1; nth <= highest; ++nth) {
        for (int repeat = 0; repeat < repeats; ++repeat) {
            const RunOutcome outcome = RunOnce(scenario, injection, nth, watchdog);
            highest = std::max(highest, outcome.counts.Of(injection));
            tally.Add(outcome, std::string(NameOf(injection)) + " call " + std::to_string(nth));
        }
    }
    Reliability::Figure(std::string("faults ") + scenario.name + " " + NameOf(injection),
        { { "injection_points", tally.runs }, { "injected", tally.injected }, { "absorbed", tally.absorbed },
            { "calls_counted", static_cast<long long>(highest) }, { "crashes", 0 }, { "hangs", tally.hangs },
            { "leaks", tally.leaks }, { "problems", tally.problems } });
}

std::string NameOfCase(const ::testing::TestParamInfo<FaultInjection::ParamType>& info)
{
    return std::string(std::get<0>(info.param).name) + "_" + NameOf(std::get<1>(info.param));
}

INSTANTIATE_TEST_SUITE_P(Scenarios, FaultInjection,
    ::testing::Combine(::testing::ValuesIn(kScenarios), ::testing::ValuesIn(kInjections)), NameOfCase);

} // namespace
} // namespace Halvrin::Testing::Faults
