// One filter's own behaviour: when its hooks run and with what, the link's lock around
// them, events that stop or go on, blocks passed on several times, and the codes.
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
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
namespace SmartHeap = System::SmartHeap;
using Strings = std::vector<std::string>;

// Raises events at a single filter, through its handle or through a chain that holds it, and
// checks three things: what its hooks saw, what reached the fake link, and the return value with
// the last error. The fixture puts a filter without hooks into a chain, and each test registers
// the hooks it needs. Ownership of blocks runs through all of it: an event takes one use of its
// block, which the hook, the stopping filter or the link gives back. The fixture compares the
// number of live blocks before and after each test to hold them to that.
FakeLink& FakeBehind(Link::_Handle* link)
{
    // The cast is unchecked and holds only because every link raised in these tests is a FakeLink.
    return static_cast<FakeLink&>(*Impl::TCP::FromHandle(link));
}

// A filter in a chain of its own, with a link to raise events on.
class FilterInChain : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NE(filter_, nullptr);
        ASSERT_TRUE(FilterChain::Add(chain_, "filter", filter_));
        // Taken last, when the filter and the chain exist and are joined, so that only what the
        // test body does can change the count.
        liveBlocks_ = System::Testing::LiveBlocks();
    }
    void TearDown() override
    {
        // Compared before the handles are destroyed, so that whatever they hold counts the same as
        // it did in SetUp. A test must therefore have given back all its blocks by the end of its
        // body.
        EXPECT_EQ(System::Testing::LiveBlocks(), liveBlocks_) << "a block was lost or freed twice";
        FilterChain::DestroyHandle(chain_);
        Filter::DestroyHandle(filter_);
    }

    Impl::IFilterChain& Chain() { return ChainBehind(chain_); }

    Filter::_Handle* filter_ = Filter::CreateHandle();
    FilterChain::_Handle* chain_ = FilterChain::CreateHandle();
    FakeLink link_;
    long liveBlocks_ = 0;
};

TEST(Filter, NewFilterHasNoNeighbours)
{
    Filter::_Handle* filter = Filter::CreateHandle();
    ASSERT_NE(filter, nullptr);
    EXPECT_EQ(Diagnostics::GetLastError(), ErrorCode::Success);
    // Null is a proper answer here and not a failure. Only the code tells the two apart, which is
    // why it is set to Unexpected before each of the two calls.
    Diagnostics::SetLastError(ErrorCode::Unexpected);
    EXPECT_EQ(Filter::GetPrev(filter), nullptr);
    EXPECT_EQ(Diagnostics::GetLastError(), ErrorCode::Success);
    Diagnostics::SetLastError(ErrorCode::Unexpected);
    EXPECT_EQ(Filter::GetNext(filter), nullptr);
    EXPECT_EQ(Diagnostics::GetLastError(), ErrorCode::Success);
    Filter::DestroyHandle(filter);
}

TEST(Filter, CreateHandleReportsExhaustedMemory)
{
    System::Testing::FailNextAllocations(System::Testing::Heap::MPHeap, 1);
    EXPECT_EQ(Filter::CreateHandle(), nullptr);
    EXPECT_EQ(Diagnostics::GetLastError(), ErrorCode::OutOfMemory);
    // Switched on again because the first CreateHandle used up the single failure.
    System::Testing::FailNextAllocations(System::Testing::Heap::MPHeap, 1);
    EXPECT_EQ(FilterChain::CreateHandle(), nullptr);
    EXPECT_EQ(Diagnostics::GetLastError(), ErrorCode::OutOfMemory);
    // This test has no fixture whose TearDown would reset the switches.
    System::Testing::ResetAll();
}

TEST_F(FilterInChain, WithoutHooksOpenedSendAndReceivedStopHereButClosedGoesOn)
{
    // The test keeps this use for itself. The two data events take theirs through Copy, at the
    // moment the row is raised.
    SmartHeap::_Block* const block = BlockOf("kept");
    const struct {
        const char* event;
        std::function<bool()> raise;
    } rows[] = {
        { "opened", [&] { return Filter::DoOnLinkOpened(filter_, link_.Handle()); } },
        { "send", [&] { return Filter::DoOnSend(filter_, link_.Handle(), SmartHeap::Copy(block), 4); } },
        { "received", [&] { return Filter::DoOnReceived(filter_, link_.Handle(), SmartHeap::Copy(block), 4); } },
        { "closed", [&] { return Filter::DoOnLinkClosed(filter_, link_.Handle()); } },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.event);
        Diagnostics::SetLastError(ErrorCode::Unexpected);
        // An event that stops at the filter still counts as handled: the call returns true and
        // leaves Success.
        EXPECT_TRUE(row.raise());
        EXPECT_EQ(Diagnostics::GetLastError(), ErrorCode::Success);
    }
    // Only the closed event reached the link: without it the link would never finish
    // closing and its owner would wait for ever.
    EXPECT_EQ(link_.Delivered(), Strings { "closed" });
    // Each data event carried one use of the block (the test took two extra ones) and
    // released it where it stopped: the test's own use is the one left.
    EXPECT_EQ(SmartHeap::GetSize(block), 4u);
    EXPECT_EQ(FakeLink::Text(block, 4), "kept");
    // Gives back the last use, without which the count in TearDown would be one too high.
    SmartHeap::Free(block);
}

TEST_F(FilterInChain, ClosedPassesAHooklessFilterInTheMiddleOfALine)
{
    Trace trace;
    TracingFilter outer("outer", trace);
    ASSERT_TRUE(FilterChain::Add(chain_, "outer", outer.Handle()));
    // filter_ was added first, so closed runs from "outer" through the hookless filter_ to the end
    // filter. The delivery at the link proves that filter_ passed it on.
    Chain().DoOnLinkClosed(&link_);
    EXPECT_EQ(trace.Events(), Strings { "outer:closed" });
    EXPECT_EQ(link_.Delivered(), Strings { "closed" });
    // Leaves the line as SetUp made it before the local filter goes out of scope.
    ASSERT_TRUE(FilterChain::Remove(chain_, "outer"));
}

TEST(Filter, HooksOfAFilterInNoChainAreHandedNoNeighbour)
{
    Trace trace;
    TracingFilter alone("alone", trace);
    FakeLink link;
    // The hook runs and is handed null; passing on to null is refused by the export.
    Diagnostics::SetLastError(ErrorCode::Unexpected);
    EXPECT_TRUE(Filter::DoOnLinkOpened(alone.Handle(), link.Handle()));
    // The hook's own attempt to pass the event on to null fails, yet the outer call ends with
    // Success, since the code is set after the hook has returned.
    EXPECT_EQ(Diagnostics::GetLastError(), ErrorCode::Success);
    EXPECT_EQ(trace.Events(), Strings { "alone:opened" });

    // Without a closed hook and without a neighbour there is nowhere to pass to.
    Filter::_Handle* bare = Filter::CreateHandle();
    EXPECT_TRUE(Filter::DoOnLinkClosed(bare, link.Handle()));
    EXPECT_EQ(Diagnostics::GetLastError(), ErrorCode::Success);
    EXPECT_TRUE(link.Delivered().empty());
    Filter::DestroyHandle(bare);

    Filter::LinkCallback handedNeighbour = [](Filter::_Handle* neighbour, Link::_Handle* link, void*) {
        Diagnostics::SetLastError(ErrorCode::Unexpected);
        EXPECT_FALSE(Filter::DoOnLinkOpened(neighbour, link));
        EXPECT_EQ(Diagnostics::GetLastError(), ErrorCode::InvalidHandle);
    };
    // Replaces the tracing hook, so this event is no longer written to the trace; the checks are
    // made inside the new hook.
    Filter::SetOnLinkOpened(alone.Handle(), handedNeighbour, nullptr);
    EXPECT_TRUE(Filter::DoOnLinkOpened(alone.Handle(), link.Handle()));
}

TEST_F(FilterInChain, NullLinkIsRefusedWhereTheHookWouldRun)
{
    // Static so that the hooks can count without a capture, and set to zero on each run because it
    // keeps its value when the test is repeated in one process.
    static int hookCalls = 0;
    hookCalls = 0;
    Filter::LinkCallback linkHook = [](Filter::_Handle*, Link::_Handle*, void*) { ++hookCalls; };
    Filter::DataCallback dataHook
        = [](Filter::_Handle*, Link::_Handle*, SmartHeap::_Block*, unsigned int, void*) { ++hookCalls; };
    // One block serves both data rows: a refused call does not take its block, so the test still
    // owns it and frees it once at the end.
    SmartHeap::_Block* const block = BlockOf("x");

    const struct {
        const char* event;
        std::function<bool()> raise;
    } rows[] = {
        { "opened", [&] { return Filter::DoOnLinkOpened(filter_, nullptr); } },
        { "closed", [&] { return Filter::DoOnLinkClosed(filter_, nullptr); } },
        { "send", [&] { return Filter::DoOnSend(filter_, nullptr, block, 1); } },
        { "received", [&] { return Filter::DoOnReceived(filter_, nullptr, block, 1); } },
    };

    // Without hooks nothing would lock the link: the events stop as usual, except the
    // closed event, which goes on to the end filter and meets the same refusal there.
    Diagnostics::SetLastError(ErrorCode::Unexpected);
    // Only the first two rows are raised while there are no hooks. The data rows would stop at the
    // filter and release the block that the test still needs.
    EXPECT_TRUE(rows[0].raise());
    EXPECT_EQ(Diagnostics::GetLastError(), ErrorCode::Success);
    Diagnostics::SetLastError(ErrorCode::Unexpected);
    EXPECT_FALSE(rows[1].raise());
    EXPECT_EQ(Diagnostics::GetLastError(), ErrorCode::InvalidArgument);

    Filter::SetOnLinkOpened(filter_, linkHook, nullptr);
    Filter::SetOnLinkClosed(filter_, linkHook, nullptr);
    Filter::SetOnSend(filter_, dataHook, nullptr);
    Filter::SetOnReceived(filter_, dataHook, nullptr);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.event);
        Diagnostics::SetLastError(ErrorCode::Unexpected);
        // The rows for send and received run only now, with hooks in place, and are refused before
        // anything happens to the block.
        EXPECT_FALSE(row.raise());
        EXPECT_EQ(Diagnostics::GetLastError(), ErrorCode::InvalidArgument);
    }
    EXPECT_EQ(hookCalls, 0);
    SmartHeap::Free(block);
}

struct LockCheck {
    Strings seen;
};

TEST_F(FilterInChain, HooksRunWithTheLinkLockedAndGetItsHandleAndTheirUserData)
{
    // Registered by address as user data for both hooks, so it has to live until the last event
    // has been raised.
    LockCheck check;
    Filter::LinkCallback opened = [](Filter::_Handle* next, Link::_Handle* link, void* userData) {
        auto& seen = static_cast<LockCheck*>(userData)->seen;
        // The depth may be read here because the hook runs on the thread that holds the lock.
        seen.push_back("opened depth " + std::to_string(FakeBehind(link).LockDepth()));
        Filter::DoOnLinkOpened(next, link);
    };
    Filter::DataCallback received
        = [](Filter::_Handle* next, Link::_Handle* link, SmartHeap::_Block* block, unsigned int size, void* userData) {
              auto& seen = static_cast<LockCheck*>(userData)->seen;
              seen.push_back(
                  "received " + FakeLink::Text(block, size) + " depth " + std::to_string(FakeBehind(link).LockDepth()));
              Filter::DoOnReceived(next, link, block, size);
          };
    Filter::SetOnLinkOpened(filter_, opened, &check);
    Filter::SetOnReceived(filter_, received, &check);

    // As a link raises them: with its own lock already held.
    link_.Lock();
    Chain().DoOnLinkOpened(&link_);
    // Announces 2 of the 3 bytes, so both the hook and the link must see "ab". The size of the
    // event decides what is read, not the size of the block.
    Chain().DoOnReceived(&link_, BlockOf("abc"), 2);
    link_.Unlock();

    // The test's own lock makes depth 1, the filter's lock around the hook makes 2, and the end
    // filter's lock makes 3 at the delivery.
    EXPECT_EQ(check.seen, (Strings { "opened depth 2", "received ab depth 2" }));
    EXPECT_EQ(link_.Delivered(), (Strings { "opened", "received:ab" }));
    EXPECT_EQ(link_.DeliveryDepths(), (std::vector<int> { 3, 3 }));
    EXPECT_EQ(link_.LockDepth(), 0);
}

TEST_F(FilterInChain, LastErrorIsSuccessWhateverTheHookLeft)
{
    Filter::LinkCallback failing = [](Filter::_Handle* prev, Link::_Handle* link, void*) {
        Filter::DoOnLinkClosed(prev, link);
        Diagnostics::SetLastError(ErrorCode::Unexpected);
    };
    Filter::SetOnLinkClosed(filter_, failing, nullptr);
    // A different code from the one the hook leaves, so a failure shows whether the value is left
    // over from before the call or from the hook.
    Diagnostics::SetLastError(ErrorCode::NotFound);
    EXPECT_TRUE(Filter::DoOnLinkClosed(filter_, link_.Handle()));
    EXPECT_EQ(Diagnostics::GetLastError(), ErrorCode::Success);
    EXPECT_EQ(link_.Delivered(), Strings { "closed" });
}

TEST_F(FilterInChain, ExceptionFromAHookReleasesTheLinkAndReachesTheCaller)
{
    Filter::DataCallback throwing
        = [](Filter::_Handle*, Link::_Handle*, SmartHeap::_Block* block, unsigned int, void*) {
              SmartHeap::Free(block); // the event stops here, so the block is this hook's to give back
              throw std::runtime_error("hook failed");
          };
    Filter::SetOnSend(filter_, throwing, nullptr);
    EXPECT_THROW(Chain().DoOnSend(&link_, BlockOf("x"), 1), std::runtime_error);
    // The lock taken around the hook has to be released while the exception travels up, not only
    // on a normal return.
    EXPECT_EQ(link_.LockDepth(), 0);
    // The lock is free for another thread.
    std::thread other([&] {
        link_.Lock();
        link_.Unlock();
    });
    // The lock is re-entrant, so this thread could take it even if it were still held; only
    // another thread can show that it is free. If it were not, the test would hang at this join.
    other.join();
    EXPECT_TRUE(link_.Delivered().empty());
}

TEST_F(FilterInChain, ReceivedHookThatPassesTwiceDeliversTwice)
{
    Filter::DataCallback twice
        = [](Filter::_Handle* next, Link::_Handle* link, SmartHeap::_Block* block, unsigned int size, void*) {
              // The extra use is taken before the first pass, because passing an event on gives a
              // use away. The second pass then spends the one the hook was handed.
              Filter::DoOnReceived(next, link, SmartHeap::Copy(block), size);
              Filter::DoOnReceived(next, link, block, size);
          };
    Filter::SetOnReceived(filter_, twice, nullptr);
    Chain().DoOnReceived(&link_, BlockOf("again"), 5);
    EXPECT_EQ(link_.Delivered(), (Strings { "received:again", "received:again" }));
}

TEST_F(FilterInChain, SendHookThatCutsTheBlockPassesEachPieceInOrder)
{
    // Cuts the data into pieces of three bytes, each in a block of its own.
    Filter::DataCallback cut
        = [](Filter::_Handle* prev, Link::_Handle* link, SmartHeap::_Block* block, unsigned int size, void*) {
              // The text is copied out before the block is freed, since the pieces are cut from it
              // afterwards.
              const std::string text = FakeLink::Text(block, size);
              SmartHeap::Free(block);
              // For 8 bytes the offsets are 0, 3 and 6. The last substr stops at the end of the
              // text and gives "gh", so the size passed on is that of the piece and not always 3.
              for (std::size_t offset = 0; offset < text.size(); offset += 3) {
                  const std::string piece = text.substr(offset, 3);
                  Filter::DoOnSend(prev, link, BlockOf(piece), static_cast<unsigned int>(piece.size()));
              }
          };
    Filter::SetOnSend(filter_, cut, nullptr);
    Chain().DoOnSend(&link_, BlockOf("abcdefgh"), 8);
    EXPECT_EQ(link_.Delivered(), (Strings { "send:abc", "send:def", "send:gh" }));
}

TEST_F(FilterInChain, DoOnReceivedFromOutsideRunsTheFilterAndEverythingBeyond)
{
    Trace trace;
    TracingFilter first("first", trace);
    TracingFilter second("second", trace);
    // The fixture's filter has no hooks and would stop a received event, so the line is rebuilt
    // from two filters that pass it on.
    ASSERT_TRUE(FilterChain::Remove(chain_, "filter"));
    ASSERT_TRUE(FilterChain::Add(chain_, "first", first.Handle()));
    ASSERT_TRUE(FilterChain::Add(chain_, "second", second.Handle()));

    // Injected at the second filter, as if it had just left the first.
    EXPECT_TRUE(Filter::DoOnReceived(second.Handle(), link_.Handle(), BlockOf("injected"), 8));
    // "first" must be missing: received runs only towards the application, from the filter it was
    // handed to.
    EXPECT_EQ(trace.Events(), Strings { "second:received" });
    EXPECT_EQ(link_.Delivered(), Strings { "received:injected" });
    ASSERT_TRUE(FilterChain::Remove(chain_, "first"));
    ASSERT_TRUE(FilterChain::Remove(chain_, "second"));
    // Restores the line the fixture set up, after both local filters have left it.
    ASSERT_TRUE(FilterChain::Add(chain_, "filter", filter_));
}

TEST_F(FilterInChain, RegistrationCopiesThePointerAndNullSwitchesTheHookOff)
{
    static Strings calls;
    calls.clear();
    Filter::LinkCallback hook = [](Filter::_Handle* next, Link::_Handle* link, void* userData) {
        calls.push_back(static_cast<const char*>(userData));
        Filter::DoOnLinkOpened(next, link);
    };
    // User data is a plain void pointer, hence the const_cast at registration. The hook casts it
    // back to const and only reads it.
    static const char first[] = "first";
    ASSERT_TRUE(Filter::SetOnLinkOpened(filter_, hook, const_cast<char*>(first)));
    hook = nullptr; // the filter kept its own copy
    EXPECT_TRUE(Filter::DoOnLinkOpened(filter_, link_.Handle()));
    EXPECT_EQ(calls, Strings { "first" });
    EXPECT_EQ(link_.Delivered(), Strings { "opened" });

    Diagnostics::SetLastError(ErrorCode::Unexpected);
    // hook is null by now, and registering it is a valid call that reports Success.
    EXPECT_TRUE(Filter::SetOnLinkOpened(filter_, hook, nullptr));
    EXPECT_EQ(Diagnostics::GetLastError(), ErrorCode::Success);
    // Returns true although nothing runs: without its hook the filter stops the opened event. Both
    // lists keep the single entry from the first event.
    EXPECT_TRUE(Filter::DoOnLinkOpened(filter_, link_.Handle()));
    EXPECT_EQ(calls, Strings { "first" });
    EXPECT_EQ(link_.Delivered(), Strings { "opened" });
}

} // namespace
} // namespace Halvrin::Network::Testing
