// The line of a filter chain: the order in which events pass the filters, the
// neighbours that Add and Remove leave, names, codes, and what a failed Add leaves.
#include <functional>
#include <new>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "FakeLink.h"
#include "FilterTestSupport.h"
#include "Network/Filter.h"
#include "Network/FilterChain.h"
#include "System/Diagnostics.h"
#include "System/TestSwitches.h"
#include "TracingFilter.h"

namespace Halvrin::Network::Testing {
namespace {

namespace Diagnostics = System::Diagnostics;
using Strings = std::vector<std::string>;

// Each test sets up a line of tracing filters, raises events at the chain or at a filter handle,
// and compares two records: the trace shared by the filters, which gives the order they ran in,
// and the list kept by the fake link, which gives what came out at the end. Opened and received
// run from the first filter added to the last, send and closed run back, and both directions
// finish at the link. Where a code matters, the last error is first set to Unexpected, so the
// value read afterwards must come from the call under test.
class FilterChainTest : public testing::Test {
protected:
    // A fatal failure in SetUp makes GoogleTest skip the test body, so the bodies may use chain_
    // without checking it.
    void SetUp() override { ASSERT_NE(chain_, nullptr); }
    // Filters that are locals of a test body are already destroyed when this runs, so the chain
    // often goes after its filters. The reset follows so that a failing allocation switched on by
    // a test that stopped early does not reach the next one.
    void TearDown() override
    {
        FilterChain::DestroyHandle(chain_);
        System::Testing::ResetAll();
    }

    Impl::IFilterChain& Chain() { return ChainBehind(chain_); }

    // The order of the calls is the order of the line, since each filter joins at the application
    // end. A failed assertion returns from this helper only; the calling test carries on with the
    // failure recorded.
    void Add(const char* name, const TracingFilter& filter)
    {
        ASSERT_TRUE(FilterChain::Add(chain_, name, filter.Handle()));
    }

    // Raises each of the four events on the link once and returns what reached it.
    Strings RaiseEveryEvent()
    {
        // The sizes must match the texts, 2 for "in" and 3 for "out", because a block carries no
        // terminator and the link reads exactly that many bytes. The link's list is never cleared,
        // so a second call on the same link would also return the first four entries.
        Chain().DoOnLinkOpened(&link_);
        Chain().DoOnReceived(&link_, BlockOf("in"), 2);
        Chain().DoOnSend(&link_, BlockOf("out"), 3);
        Chain().DoOnLinkClosed(&link_);
        return link_.Delivered();
    }

    FilterChain::_Handle* chain_ = FilterChain::CreateHandle();
    FakeLink link_;
    // Kept in the base fixture so that it outlives the tracing filters a derived fixture holds as
    // members, which go on writing to it.
    Trace trace_;
};

// One event with both of its expected records. The link is a parameter of raise, so that every row
// can be given a fresh one.
struct EventRow {
    const char* event;
    std::function<void(Impl::IFilterChain&, FakeLink&)> raise;
    Strings expectedTrace;
    std::string expectedDelivery;
};

TEST_F(FilterChainTest, EachEventPassesTheFiltersInItsDirectionAndEndsAtTheLink)
{
    TracingFilter a("A", trace_);
    TracingFilter b("B", trace_);
    Add("A", a);
    Add("B", b);

    // With A added before B, opened and received must show A then B, while send and closed must
    // show B then A. The expected traces spell out both directions.
    const EventRow rows[] = {
        { "opened", [](Impl::IFilterChain& chain, FakeLink& link) { chain.DoOnLinkOpened(&link); },
            { "A:opened", "B:opened" }, "opened" },
        { "received", [](Impl::IFilterChain& chain, FakeLink& link) { chain.DoOnReceived(&link, BlockOf("data"), 4); },
            { "A:received", "B:received" }, "received:data" },
        { "send", [](Impl::IFilterChain& chain, FakeLink& link) { chain.DoOnSend(&link, BlockOf("data"), 4); },
            { "B:send", "A:send" }, "send:data" },
        { "closed", [](Impl::IFilterChain& chain, FakeLink& link) { chain.DoOnLinkClosed(&link); },
            { "B:closed", "A:closed" }, "closed" },
    };
    for (const EventRow& row : rows) {
        SCOPED_TRACE(row.event);
        trace_.Clear();
        // A new link per row keeps its list down to one delivery, just as clearing the trace keeps
        // the earlier rows out of the comparison.
        FakeLink link;
        row.raise(Chain(), link);
        EXPECT_EQ(trace_.Events(), row.expectedTrace);
        EXPECT_EQ(link.Delivered(), Strings { row.expectedDelivery });
        // Two filters and the end filter, each nested in the one before and each
        // holding the link's lock once more.
        EXPECT_EQ(link.DeliveryDepths(), std::vector<int> { 3 });
        // Back at zero, so each of the three nested locks was released on the way out.
        EXPECT_EQ(link.LockDepth(), 0);
    }
}

TEST_F(FilterChainTest, EmptyChainAndEmptiedChainDeliverStraightToTheLink)
{
    const Strings everything { "opened", "received:in", "send:out", "closed" };
    EXPECT_EQ(RaiseEveryEvent(), everything);
    // With no filters in the line only the end filter takes the lock, so every delivery sees depth
    // 1, against 3 with two filters.
    EXPECT_EQ(link_.DeliveryDepths(), (std::vector<int> { 1, 1, 1, 1 }));

    TracingFilter a("A", trace_);
    TracingFilter b("B", trace_);
    Add("A", a);
    Add("B", b);
    ASSERT_TRUE(FilterChain::Remove(chain_, "B"));
    ASSERT_TRUE(FilterChain::Remove(chain_, "A"));

    // link_ already holds the four deliveries from the empty chain, so the second round needs a
    // link of its own to compare with the same list.
    FakeLink again;
    Chain().DoOnLinkOpened(&again);
    Chain().DoOnReceived(&again, BlockOf("in"), 2);
    Chain().DoOnSend(&again, BlockOf("out"), 3);
    Chain().DoOnLinkClosed(&again);
    EXPECT_EQ(again.Delivered(), everything);
    EXPECT_TRUE(trace_.Events().empty());
}

TEST_F(FilterChainTest, OuterNeighboursAreTheEndFilterAndInnerOnesEachOther)
{
    TracingFilter a("A", trace_);
    TracingFilter b("B", trace_);
    Add("A", a);
    Add("B", b);

    // Prev leads towards the socket and next towards the application. A is the outermost filter on
    // the socket side and B on the application side, so these two calls step off both ends of the
    // line.
    Filter::_Handle* const socketSide = Filter::GetPrev(a.Handle());
    Filter::_Handle* const applicationSide = Filter::GetNext(b.Handle());
    ASSERT_NE(socketSide, nullptr);
    EXPECT_EQ(socketSide, applicationSide) << "one end filter stands at both ends";
    EXPECT_NE(socketSide, a.Handle());
    EXPECT_NE(socketSide, b.Handle());
    EXPECT_EQ(Filter::GetNext(a.Handle()), b.Handle());
    EXPECT_EQ(Filter::GetPrev(b.Handle()), a.Handle());

    // An event handed to the end filter goes straight to the link.
    FakeLink link;
    EXPECT_TRUE(Filter::DoOnReceived(socketSide, link.Handle(), BlockOf("x"), 1));
    EXPECT_EQ(link.Delivered(), Strings { "received:x" });
}

// A chain of three tracing filters, A at the socket end, C at the application end.
class FilterChainOfThreeTest : public FilterChainTest {
protected:
    void SetUp() override
    {
        FilterChainTest::SetUp();
        // Gives the line end filter, A, B, C, end filter. The expected traces of the derived tests
        // rely on this order.
        Add("A", a);
        Add("B", b);
        Add("C", c);
    }

    // As members these live through TearDown, so here the chain is destroyed while its filters
    // still exist, unlike in tests that keep their filters as locals.
    TracingFilter a { "A", trace_ };
    TracingFilter b { "B", trace_ };
    TracingFilter c { "C", trace_ };
};

TEST_F(FilterChainOfThreeTest, RemovalInTheMiddleJoinsTheNeighboursAndFreesTheFilter)
{

    Diagnostics::SetLastError(ErrorCode::Unexpected);
    ASSERT_TRUE(FilterChain::Remove(chain_, "B"));
    EXPECT_EQ(Diagnostics::GetLastError(), ErrorCode::Success);
    EXPECT_EQ(Filter::GetNext(a.Handle()), c.Handle());
    EXPECT_EQ(Filter::GetPrev(c.Handle()), a.Handle());
    // Having no neighbours is what marks a filter as standing in no chain. Were either one left
    // set, the later Add of the same filter would be refused with AlreadyExists.
    EXPECT_EQ(Filter::GetPrev(b.Handle()), nullptr);
    EXPECT_EQ(Filter::GetNext(b.Handle()), nullptr);

    Chain().DoOnReceived(&link_, BlockOf("r"), 1);
    Chain().DoOnSend(&link_, BlockOf("s"), 1);
    EXPECT_EQ(trace_.Events(), (Strings { "A:received", "C:received", "C:send", "A:send" }));
    EXPECT_EQ(link_.Delivered(), (Strings { "received:r", "send:s" }));

    // The removed filter may join the line again, at the application end.
    Add("B", b);
    // Drops the four entries of the received and send events, so that only the opened event is
    // compared.
    trace_.Clear();
    Chain().DoOnLinkOpened(&link_);
    EXPECT_EQ(trace_.Events(), (Strings { "A:opened", "C:opened", "B:opened" }));
}

TEST_F(FilterChainOfThreeTest, RemovingTheFirstOrLastFilterKeepsTheLineClosed)
{
    ASSERT_TRUE(FilterChain::Remove(chain_, "A"));
    ASSERT_TRUE(FilterChain::Remove(chain_, "C"));

    // All four events are needed here: opened and received follow the next neighbours, send and
    // closed the previous ones. A wrong neighbour at either end of B would therefore show in one
    // of the two directions.
    EXPECT_EQ(RaiseEveryEvent(), (Strings { "opened", "received:in", "send:out", "closed" }));
    EXPECT_EQ(trace_.Events(), (Strings { "B:opened", "B:received", "B:send", "B:closed" }));
}

TEST_F(FilterChainTest, FindGivesTheAddedHandleAndNamesMatchByteForByte)
{
    TracingFilter lower("lower", trace_);
    TracingFilter upper("upper", trace_);
    TracingFilter empty("empty", trace_);
    // The name in the chain is separate from the name a filter writes to the trace: the filter
    // called "lower" stands under "name". An empty name is a valid one, while a null name is
    // refused.
    Add("name", lower);
    Add("Name", upper);
    Add("", empty);

    struct Row {
        const char* name;
        Filter::_Handle* expected;
        unsigned int code;
    };
    // The misses differ from "name" by case, by a missing last letter and by a trailing space, so
    // a lookup that folds case, compares prefixes or trims would find something here.
    const Row rows[] = {
        { "name", lower.Handle(), ErrorCode::Success },
        { "Name", upper.Handle(), ErrorCode::Success },
        { "", empty.Handle(), ErrorCode::Success },
        { "NAME", nullptr, ErrorCode::NotFound },
        { "nam", nullptr, ErrorCode::NotFound },
        { "name ", nullptr, ErrorCode::NotFound },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Diagnostics::SetLastError(ErrorCode::Unexpected);
        EXPECT_EQ(FilterChain::Find(chain_, row.name), row.expected);
        EXPECT_EQ(Diagnostics::GetLastError(), row.code);
    }
}

TEST_F(FilterChainTest, RefusedCallsReportTheirCodeAndChangeNothing)
{
    TracingFilter present("present", trace_);
    TracingFilter newcomer("newcomer", trace_);
    Add("present", present);
    FilterChain::_Handle* const other = FilterChain::CreateHandle();
    TracingFilter elsewhere("elsewhere", trace_);
    ASSERT_TRUE(FilterChain::Add(other, "elsewhere", elsewhere.Handle()));
    // "present" is alone in its line, so its previous neighbour is the end filter. This is how the
    // test gets a handle to a filter it never created.
    Filter::_Handle* const endFilter = Filter::GetPrev(present.Handle());

    struct Row {
        const char* call;
        std::function<bool()> refused;
        unsigned int code;
    };
    // Each call returns true when it was refused. A name in use, a filter that stands in any line
    // and an end filter all give AlreadyExists, null arguments give InvalidArgument, and unknown
    // names give NotFound.
    const Row rows[] = {
        { "Add, name taken", [&] { return !FilterChain::Add(chain_, "present", newcomer.Handle()); },
            ErrorCode::AlreadyExists },
        { "Add, filter already here under another name",
            [&] { return !FilterChain::Add(chain_, "again", present.Handle()); }, ErrorCode::AlreadyExists },
        { "Add, filter in another chain", [&] { return !FilterChain::Add(chain_, "stolen", elsewhere.Handle()); },
            ErrorCode::AlreadyExists },
        { "Add, the end filter", [&] { return !FilterChain::Add(chain_, "end", endFilter); },
            ErrorCode::AlreadyExists },
        { "Add, another chain's end filter", [&] { return !FilterChain::Add(other, "end", endFilter); },
            ErrorCode::AlreadyExists },
        { "Add, null name", [&] { return !FilterChain::Add(chain_, nullptr, newcomer.Handle()); },
            ErrorCode::InvalidArgument },
        { "Add, null filter", [&] { return !FilterChain::Add(chain_, "nothing", nullptr); },
            ErrorCode::InvalidArgument },
        { "Remove, unknown name", [&] { return !FilterChain::Remove(chain_, "absent"); }, ErrorCode::NotFound },
        { "Remove, null name", [&] { return !FilterChain::Remove(chain_, nullptr); }, ErrorCode::InvalidArgument },
        { "Find, null name", [&] { return FilterChain::Find(chain_, nullptr) == nullptr; },
            ErrorCode::InvalidArgument },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.call);
        Diagnostics::SetLastError(ErrorCode::Unexpected);
        EXPECT_TRUE(row.refused());
        EXPECT_EQ(Diagnostics::GetLastError(), row.code);
        // Checked after every row, also those that do not involve the newcomer, so a half-made
        // join shows up at the row that caused it.
        EXPECT_EQ(Filter::GetPrev(newcomer.Handle()), nullptr);
        EXPECT_EQ(Filter::GetNext(newcomer.Handle()), nullptr);
    }

    // Both lines are as they were: each event passes its own chain's filter once.
    EXPECT_EQ(Filter::GetPrev(present.Handle()), Filter::GetNext(present.Handle()));
    // Both chains write to one trace and deliver to one link, so the order of these two calls
    // fixes the order of the entries.
    Chain().DoOnLinkOpened(&link_);
    ChainBehind(other).DoOnLinkOpened(&link_);
    EXPECT_EQ(trace_.Events(), (Strings { "present:opened", "elsewhere:opened" }));
    EXPECT_EQ(link_.Delivered(), (Strings { "opened", "opened" }));
    // TearDown knows only chain_, so the second chain has to be destroyed by the test itself.
    FilterChain::DestroyHandle(other);
}

TEST_F(FilterChainTest, AddThatRunsOutOfMemoryLeavesTheFilterOutOfTheLine)
{
    TracingFilter first("first", trace_);
    TracingFilter second("second", trace_);
    const std::string longName(200, 'n'); // too long to be kept inside the string itself

    struct Row {
        const char* what;
        TracingFilter& filter;
        const char* name;
    };
    // The first Add must store its entry in new storage, the second must grow it, and
    // the third must copy a long name; each finds the heap exhausted.
    const Row rows[] = {
        { "first entry", first, "first" },
        { "growing the entries", second, "second" },
        { "copying a long name", second, longName.c_str() },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        System::Testing::FailNextAllocations(System::Testing::Heap::MPHeap, 1);
        // Exhausted memory leaves Add as an exception, while CreateHandle reports it with a null
        // handle and a code.
        EXPECT_THROW(FilterChain::Add(chain_, row.name, row.filter.Handle()), std::bad_alloc);
        // Switched off before anything else is called, so that a failure that was not used up
        // cannot strike one of the checks or the Add that follows.
        System::Testing::FailNextAllocations(System::Testing::Heap::MPHeap, 0);
        EXPECT_EQ(Filter::GetPrev(row.filter.Handle()), nullptr);
        EXPECT_EQ(Filter::GetNext(row.filter.Handle()), nullptr);
        EXPECT_EQ(FilterChain::Find(chain_, row.name), nullptr);
        // Now with memory: the filter joins, and the line passes exactly what was added.
        ASSERT_TRUE(FilterChain::Add(chain_, row.name, row.filter.Handle()));
        // Taken out again so that the next row starts from a known line; "second" is used by two
        // rows and has to be outside for the later one.
        ASSERT_TRUE(FilterChain::Remove(chain_, row.name));
        // Only "first" goes back in, because the second row needs an entry already present. The
        // filters are compared by address, and after the loop the line holds just this one.
        if (&row.filter == &first)
            Add("first", first);
    }
    EXPECT_EQ(RaiseEveryEvent(), (Strings { "opened", "received:in", "send:out", "closed" }));
    EXPECT_EQ(trace_.Events(), (Strings { "first:opened", "first:received", "first:send", "first:closed" }));
}

TEST(FilterChain, DestroyingTheChainLeavesItsFiltersAlive)
{
    Trace trace;
    TracingFilter a("A", trace);
    TracingFilter b("B", trace);
    FilterChain::_Handle* first = FilterChain::CreateHandle();
    ASSERT_TRUE(FilterChain::Add(first, "A", a.Handle()));
    ASSERT_TRUE(FilterChain::Add(first, "B", b.Handle()));
    // A leaves properly while B stays in, so the two filters reach the destruction of the chain in
    // different states.
    ASSERT_TRUE(FilterChain::Remove(first, "A"));
    FilterChain::DestroyHandle(first);

    // A was taken out first and may join another chain; B still names the neighbours
    // it had, so it counts as standing in a chain.
    FilterChain::_Handle* second = FilterChain::CreateHandle();
    ASSERT_TRUE(FilterChain::Add(second, "A", a.Handle()));
    EXPECT_FALSE(FilterChain::Add(second, "B", b.Handle()));
    EXPECT_EQ(Diagnostics::GetLastError(), ErrorCode::AlreadyExists);
    FakeLink link;
    ChainBehind(second).DoOnLinkOpened(&link);
    EXPECT_EQ(trace.Events(), (Strings { "A:opened" }));
    EXPECT_EQ(link.Delivered(), Strings { "opened" });
    FilterChain::DestroyHandle(second);
}

TEST(FilterChain, FiltersMayBeDestroyedBeforeTheirChain)
{
    Trace trace;
    FilterChain::_Handle* chain = FilterChain::CreateHandle();
    {
        // The inner scope ends the lives of both filters while the chain still has entries for
        // them.
        TracingFilter a("A", trace);
        TracingFilter b("B", trace);
        ASSERT_TRUE(FilterChain::Add(chain, "A", a.Handle()));
        ASSERT_TRUE(FilterChain::Add(chain, "B", b.Handle()));
    }
    // In the reverse order of creation: the chain must not reach for them.
    FilterChain::DestroyHandle(chain);
    EXPECT_EQ(Diagnostics::GetLastError(), ErrorCode::Success);
}

} // namespace
} // namespace Halvrin::Network::Testing
