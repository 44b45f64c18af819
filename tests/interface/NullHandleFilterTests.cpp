// The handle rule for the Filter and FilterChain families, through the shared library:
// a null handle is refused with InvalidHandle and false or null before any argument is
// looked at, and DestroyHandle accepts null with Success.
#include <functional>

#include <gtest/gtest.h>

#include "Network/Filter.h"
#include "Network/FilterChain.h"
#include "System/Diagnostics.h"
#include "System/SmartHeap.h"

namespace Halvrin::Network {
namespace {

namespace Diagnostics = System::Diagnostics;
namespace SmartHeap = System::SmartHeap;

void LinkHook(Filter::_Handle*, Link::_Handle*, void*) { }
void DataHook(Filter::_Handle*, Link::_Handle*, SmartHeap::_Block*, unsigned int, void*) { }

struct NullHandleRow {
    const char* name;
    std::function<bool()> callIsRefused;
    unsigned int expectedCode;
};

TEST(NullHandle, FilterAndFilterChainExportsRefuseOrAcceptAsTheyMust)
{
    // Arguments that would be accepted with a real handle, so that only the handle
    // can be what is refused.
    Filter::_Handle* const filter = Filter::CreateHandle();
    ASSERT_NE(filter, nullptr);
    Link::_Handle* const link = reinterpret_cast<Link::_Handle*>(filter); // never reached
    SmartHeap::_Block* const block = SmartHeap::Alloc(4);
    ASSERT_NE(block, nullptr);

    const NullHandleRow rows[] = {
        // Filter
        { "Filter::DestroyHandle", [] { return Filter::DestroyHandle(nullptr), true; }, ErrorCode::Success },
        { "Filter::GetPrev", [] { return Filter::GetPrev(nullptr) == nullptr; }, ErrorCode::InvalidHandle },
        { "Filter::GetNext", [] { return Filter::GetNext(nullptr) == nullptr; }, ErrorCode::InvalidHandle },
        { "Filter::SetOnLinkOpened", [] { return !Filter::SetOnLinkOpened(nullptr, &LinkHook, nullptr); },
            ErrorCode::InvalidHandle },
        { "Filter::SetOnLinkClosed", [] { return !Filter::SetOnLinkClosed(nullptr, &LinkHook, nullptr); },
            ErrorCode::InvalidHandle },
        { "Filter::SetOnSend", [] { return !Filter::SetOnSend(nullptr, &DataHook, nullptr); },
            ErrorCode::InvalidHandle },
        { "Filter::SetOnReceived", [] { return !Filter::SetOnReceived(nullptr, &DataHook, nullptr); },
            ErrorCode::InvalidHandle },
        { "Filter::DoOnLinkOpened", [&] { return !Filter::DoOnLinkOpened(nullptr, link); }, ErrorCode::InvalidHandle },
        { "Filter::DoOnLinkClosed", [&] { return !Filter::DoOnLinkClosed(nullptr, link); }, ErrorCode::InvalidHandle },
        { "Filter::DoOnSend", [&] { return !Filter::DoOnSend(nullptr, link, block, 4); }, ErrorCode::InvalidHandle },
        { "Filter::DoOnReceived", [&] { return !Filter::DoOnReceived(nullptr, link, block, 4); },
            ErrorCode::InvalidHandle },
        { "Filter::DoOnSend, null arguments too", [] { return !Filter::DoOnSend(nullptr, nullptr, nullptr, 0); },
            ErrorCode::InvalidHandle },
        // FilterChain
        { "FilterChain::DestroyHandle", [] { return FilterChain::DestroyHandle(nullptr), true; }, ErrorCode::Success },
        { "FilterChain::Add", [&] { return !FilterChain::Add(nullptr, "name", filter); }, ErrorCode::InvalidHandle },
        { "FilterChain::Add, null arguments too", [] { return !FilterChain::Add(nullptr, nullptr, nullptr); },
            ErrorCode::InvalidHandle },
        { "FilterChain::Remove", [] { return !FilterChain::Remove(nullptr, "name"); }, ErrorCode::InvalidHandle },
        { "FilterChain::Find", [] { return FilterChain::Find(nullptr, "name") == nullptr; }, ErrorCode::InvalidHandle },
        { "FilterChain::Find, null name too", [] { return FilterChain::Find(nullptr, nullptr) == nullptr; },
            ErrorCode::InvalidHandle },
    };
    for (const NullHandleRow& row : rows) {
        SCOPED_TRACE(row.name);
        Diagnostics::SetLastError(ErrorCode::NotReady);
        EXPECT_TRUE(row.callIsRefused());
        EXPECT_EQ(Diagnostics::GetLastError(), row.expectedCode);
    }

    // The refused calls left the block and the filter as they were.
    EXPECT_EQ(SmartHeap::GetSize(block), 4u);
    EXPECT_EQ(Filter::GetPrev(filter), nullptr);
    SmartHeap::Free(block);
    Filter::DestroyHandle(filter);
}

} // namespace
} // namespace Halvrin::Network
