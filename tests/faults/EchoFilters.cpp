// The filters of the filtered echo and the chain that holds them.
#include "EchoFilters.h"

#include <cstring>

#include "LinkCalls.h"
#include "System/SmartHeap.h"

namespace Halvrin::Testing::Faults {
namespace {

namespace Net = ::Halvrin::Network;
namespace Filter = Net::Filter;
namespace FilterChain = Net::FilterChain;
namespace Link = Net::Link;
namespace SmartHeap = ::Halvrin::System::SmartHeap;

// The hooks get the record as their user data from BuildEchoChain, so it must outlive the chain
// and every link that uses it.
RunRecord& Run(void* userData)
{
    return *static_cast<RunRecord*>(userData);
}

// Set on both filters, since the copy filter has nothing of its own to do for this event. The
// result is dropped: no data is lost here, so there is no reason to close the link.
void RelayOpened(Filter::_Handle* next, Link::_Handle* link, void* userData)
{
    Checked(Run(userData), "Filter::DoOnLinkOpened", {}, MayThrow::BadAlloc,
        [&] { return Filter::DoOnLinkOpened(next, link); });
}

void RelayClosed(Filter::_Handle* next, Link::_Handle* link, void* userData)
{
    Checked(Run(userData), "Filter::DoOnLinkClosed", {}, MayThrow::BadAlloc,
        [&] { return Filter::DoOnLinkClosed(next, link); });
}

// The block goes along with the call and is neither freed nor touched here afterwards, also when
// passing it on fails.
void RelaySend(Filter::_Handle* next, Link::_Handle* link, SmartHeap::_Block* block, unsigned int size, void* userData)
{
    if (!Checked(Run(userData), "Filter::DoOnSend (relay)", {}, MayThrow::BadAlloc,
            [&] { return Filter::DoOnSend(next, link, block, size); }))
        CloseLink(Run(userData), link, "Link::Close (relay filter)");
}

void RelayReceived(
    Filter::_Handle* next, Link::_Handle* link, SmartHeap::_Block* block, unsigned int size, void* userData)
{
    if (!Checked(Run(userData), "Filter::DoOnReceived (relay)", {}, MayThrow::BadAlloc,
            [&] { return Filter::DoOnReceived(next, link, block, size); }))
        CloseLink(Run(userData), link, "Link::Close (relay filter)");
}

// The direction is a template argument, so sending and receiving share one body and one set of
// ownership rules: the incoming block is used up here, and the copy is given away to Pass.
template <bool (*Pass)(Filter::_Handle*, Link::_Handle*, SmartHeap::_Block*, unsigned int)>
void CopyAndPass(Filter::_Handle* next, Link::_Handle* link, SmartHeap::_Block* block, unsigned int size,
    RunRecord& run, const char* call)
{
    SmartHeap::_Block* copy = SmartHeap::Alloc(size);
    if (copy != nullptr)
        std::memcpy(copy, block, size);
    // Freed after the copy is taken and before the null check, so the original is released on both
    // paths. Moving it below the check would leak the block whenever the allocation fails.
    SmartHeap::Free(block);
    if (copy == nullptr) {
        // The allocation does not go through Checked, so the record has to be told here why the
        // run ends early.
        run.Ended("the copy filter found no memory for its block");
        CloseLink(run, link, "Link::Close (copy filter)");
        return;
    }
    if (!Checked(run, call, {}, MayThrow::BadAlloc, [&] { return Pass(next, link, copy, size); }))
        CloseLink(run, link, "Link::Close (copy filter)");
}

void CopySend(Filter::_Handle* next, Link::_Handle* link, SmartHeap::_Block* block, unsigned int size, void* userData)
{
    CopyAndPass<Filter::DoOnSend>(next, link, block, size, Run(userData), "Filter::DoOnSend (copy)");
}

void CopyReceived(
    Filter::_Handle* next, Link::_Handle* link, SmartHeap::_Block* block, unsigned int size, void* userData)
{
    CopyAndPass<Filter::DoOnReceived>(next, link, block, size, Run(userData), "Filter::DoOnReceived (copy)");
}

} // namespace

// Builds the chain; false when a step failed (what was made is still in `made`).
bool BuildEchoChain(RunRecord& run, EchoChain& made)
{
    // Each handle is stored in the caller's struct as soon as it is made. After an early return
    // the later ones are still null, and DestroyEchoChain can be called on the partly built
    // result.
    made.relay
        = CheckedCreate<Filter::_Handle>(run, "Filter::CreateHandle (relay)", [] { return Filter::CreateHandle(); });
    if (made.relay == nullptr)
        return false;
    made.copy
        = CheckedCreate<Filter::_Handle>(run, "Filter::CreateHandle (copy)", [] { return Filter::CreateHandle(); });
    if (made.copy == nullptr)
        return false;
    made.chain = CheckedCreate<FilterChain::_Handle>(
        run, "FilterChain::CreateHandle", [] { return FilterChain::CreateHandle(); });
    if (made.chain == nullptr)
        return false;
    // All hooks are set before either filter joins the chain, so no event can meet a filter that
    // is half set up.
    Filter::SetOnLinkOpened(made.relay, RelayOpened, &run);
    Filter::SetOnLinkClosed(made.relay, RelayClosed, &run);
    Filter::SetOnSend(made.relay, RelaySend, &run);
    Filter::SetOnReceived(made.relay, RelayReceived, &run);
    // A filter without an opened or closed hook would stop those events.
    Filter::SetOnLinkOpened(made.copy, RelayOpened, &run);
    Filter::SetOnLinkClosed(made.copy, RelayClosed, &run);
    // Only the two data hooks differ from the relay filter's.
    Filter::SetOnSend(made.copy, CopySend, &run);
    Filter::SetOnReceived(made.copy, CopyReceived, &run);
    // The second Add is tried only if the first succeeded. If the second fails, the chain holds
    // the relay alone and the result is false, but all three handles are still there to be
    // destroyed.
    return Checked(run, "FilterChain::Add (relay)", {}, MayThrow::BadAlloc, [&] {
        return FilterChain::Add(made.chain, "relay", made.relay);
    }) && Checked(run, "FilterChain::Add (copy)", {}, MayThrow::BadAlloc, [&] {
        return FilterChain::Add(made.chain, "copy", made.copy);
    });
}

void DestroyEchoChain(RunRecord& run, EchoChain& made)
{
    // The chain goes before its filters, which may only go once no chain holds them.
    Checked(run, "FilterChain::DestroyHandle", {}, MayThrow::No, [&] {
        FilterChain::DestroyHandle(made.chain);
        // DestroyHandle gives no result to check, so the lambda answers true itself. What is
        // checked is that the call does not throw.
        return true;
    });
    Checked(run, "Filter::DestroyHandle", {}, MayThrow::No, [&] {
        Filter::DestroyHandle(made.copy);
        Filter::DestroyHandle(made.relay);
        return true;
    });
}

} // namespace Halvrin::Testing::Faults
