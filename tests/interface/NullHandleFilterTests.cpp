// The handle rule for the Filter family (its extension too) and FilterChain, through
// the shared library: a null handle is refused with InvalidHandle and false or null
// before any argument is looked at, DestroyHandle accepts null with Success, and
// CreateHandle, which takes no handle, makes one.
#include <gtest/gtest.h>

#include "Network/Filter.h"
#include "Network/FilterChain.h"
#include "Network/FilterExtensions.h"
#include "NullHandleRows.h"
#include "System/SmartHeap.h"

namespace Halvrin::Network {
namespace {

namespace SmartHeap = System::SmartHeap;

// Shared by the SetOnLinkOpened, SetOnLinkClosed and SetOnLinkClosing rows, which take the same
// callback type. Being non-null, it leaves the null filter as the only reason to refuse the call.
void LinkHook(Filter::_Handle*, Link::_Handle*, void*) { }
// The same for SetOnSend and SetOnReceived, whose callbacks also take a block and a size.
void DataHook(Filter::_Handle*, Link::_Handle*, SmartHeap::_Block*, unsigned int, void*) { }

} // namespace

namespace NullHandleTesting {

// Builds the rows without calling any export; the lambdas copy the pointers they need, and
// arguments keeps ownership of the objects. Two rows may name one export: ExportOf reduces
// "FilterChain::Find(...), null name too" to the same signature as the plain Find row, and the
// coverage test's set holds it once. A new export of either family needs a row here, spelled as in
// the export list.
NullHandleRows FilterRows(NullHandleArguments& arguments)
{
    Filter::_Handle* const filter = arguments.filter;
    // NullHandleArguments holds no link, so the filter's address stands in as a non-null pointer
    // of the right type. It does not point to a link and must never be dereferenced: pass it only
    // together with a null filter handle, which has to be refused before the link is used.
    Link::_Handle* const link = reinterpret_cast<Link::_Handle*>(filter); // never reached
    SmartHeap::_Block* const block = arguments.block;
    // In the CreateHandle rows MakesOneWithSuccess reads the code before it destroys the new
    // handle, while ExpectEveryRowRefused reads it again afterwards, so both the create and the
    // destroy must leave Success. The rows with null arguments too show that the null handle
    // decides the code even when the other arguments are also null. The size 4 given with block is
    // the size it was allocated with.
    return {
        // Filter
        { "Filter::CreateHandle(), takes no handle",
            [] { return MakesOneWithSuccess([] { return Filter::CreateHandle(); }, Filter::DestroyHandle); },
            ErrorCode::Success },
        { "Filter::DestroyHandle(Filter::_Handle*)", [] { return Filter::DestroyHandle(nullptr), true; },
            ErrorCode::Success },
        { "Filter::GetPrev(Filter::_Handle*)", [] { return Filter::GetPrev(nullptr) == nullptr; },
            ErrorCode::InvalidHandle },
        { "Filter::GetNext(Filter::_Handle*)", [] { return Filter::GetNext(nullptr) == nullptr; },
            ErrorCode::InvalidHandle },
        { "Filter::SetOnLinkOpened(Filter::_Handle*, void (* const&)(Filter::_Handle*, Link::_Handle*, void*), void*)",
            [] { return !Filter::SetOnLinkOpened(nullptr, &LinkHook, nullptr); }, ErrorCode::InvalidHandle },
        { "Filter::SetOnLinkClosed(Filter::_Handle*, void (* const&)(Filter::_Handle*, Link::_Handle*, void*), void*)",
            [] { return !Filter::SetOnLinkClosed(nullptr, &LinkHook, nullptr); }, ErrorCode::InvalidHandle },
        { "Filter::SetOnSend(Filter::_Handle*, void (* const&)(Filter::_Handle*, Link::_Handle*, "
          "System::SmartHeap::_Block*, unsigned int, void*), void*)",
            [] { return !Filter::SetOnSend(nullptr, &DataHook, nullptr); }, ErrorCode::InvalidHandle },
        { "Filter::SetOnReceived(Filter::_Handle*, void (* const&)(Filter::_Handle*, Link::_Handle*, "
          "System::SmartHeap::_Block*, unsigned int, void*), void*)",
            [] { return !Filter::SetOnReceived(nullptr, &DataHook, nullptr); }, ErrorCode::InvalidHandle },
        { "Filter::DoOnLinkOpened(Filter::_Handle*, Link::_Handle*)",
            [=] { return !Filter::DoOnLinkOpened(nullptr, link); }, ErrorCode::InvalidHandle },
        { "Filter::DoOnLinkClosed(Filter::_Handle*, Link::_Handle*)",
            [=] { return !Filter::DoOnLinkClosed(nullptr, link); }, ErrorCode::InvalidHandle },
        { "Filter::DoOnSend(Filter::_Handle*, Link::_Handle*, System::SmartHeap::_Block*, unsigned int)",
            [=] { return !Filter::DoOnSend(nullptr, link, block, 4); }, ErrorCode::InvalidHandle },
        { "Filter::DoOnReceived(Filter::_Handle*, Link::_Handle*, System::SmartHeap::_Block*, unsigned int)",
            [=] { return !Filter::DoOnReceived(nullptr, link, block, 4); }, ErrorCode::InvalidHandle },
        // Filter extension
        { "Filter::SetOnLinkClosing(Filter::_Handle*, void (* const&)(Filter::_Handle*, Link::_Handle*, void*), "
          "void*)",
            [] { return !Filter::SetOnLinkClosing(nullptr, &LinkHook, nullptr); }, ErrorCode::InvalidHandle },
        { "Filter::DoOnLinkClosing(Filter::_Handle*, Link::_Handle*)",
            [=] { return !Filter::DoOnLinkClosing(nullptr, link); }, ErrorCode::InvalidHandle },
        { "Filter::DoOnSend(Filter::_Handle*, Link::_Handle*, System::SmartHeap::_Block*, unsigned int), null "
          "arguments too",
            [] { return !Filter::DoOnSend(nullptr, nullptr, nullptr, 0); }, ErrorCode::InvalidHandle },
        // FilterChain
        { "FilterChain::CreateHandle(), takes no handle",
            [] { return MakesOneWithSuccess([] { return FilterChain::CreateHandle(); }, FilterChain::DestroyHandle); },
            ErrorCode::Success },
        { "FilterChain::DestroyHandle(FilterChain::_Handle*)", [] { return FilterChain::DestroyHandle(nullptr), true; },
            ErrorCode::Success },
        { "FilterChain::Add(FilterChain::_Handle*, char const*, Filter::_Handle*)",
            [=] { return !FilterChain::Add(nullptr, "name", filter); }, ErrorCode::InvalidHandle },
        { "FilterChain::Add(FilterChain::_Handle*, char const*, Filter::_Handle*), null arguments too",
            [] { return !FilterChain::Add(nullptr, nullptr, nullptr); }, ErrorCode::InvalidHandle },
        { "FilterChain::Remove(FilterChain::_Handle*, char const*)",
            [] { return !FilterChain::Remove(nullptr, "name"); }, ErrorCode::InvalidHandle },
        { "FilterChain::Find(FilterChain::_Handle*, char const*)",
            [] { return FilterChain::Find(nullptr, "name") == nullptr; }, ErrorCode::InvalidHandle },
        { "FilterChain::Find(FilterChain::_Handle*, char const*), null name too",
            [] { return FilterChain::Find(nullptr, nullptr) == nullptr; }, ErrorCode::InvalidHandle },
    };
}

} // namespace NullHandleTesting

namespace {

using namespace NullHandleTesting;

// Runs the rows of both families, then looks at the real block and filter that were passed along
// with the null handles, to see that a refused call had no effect on them.
TEST(NullHandle, FilterAndFilterChainExportsRefuseOrAcceptAsTheyMust)
{
    NullHandleArguments arguments;
    // The constructor reports a failed creation but lets the test go on, so the two arguments used
    // here are asserted before any row runs. The endpoint is not, as no row of these families
    // passes it.
    ASSERT_NE(arguments.filter, nullptr);
    ASSERT_NE(arguments.block, nullptr);
    ExpectEveryRowRefused(FilterRows(arguments));

    // The refused calls left the block and the filter as they were.
    EXPECT_EQ(SmartHeap::GetSize(arguments.block), 4u);
    // The filter was offered to FilterChain::Add with a null chain, so it must still have no
    // neighbour before it. GetPrev also returns null for a null handle, so this check means
    // something only because the filter was asserted non-null above.
    EXPECT_EQ(Filter::GetPrev(arguments.filter), nullptr);
}

} // namespace
} // namespace Halvrin::Network
