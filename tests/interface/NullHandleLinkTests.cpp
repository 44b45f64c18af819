// The handle rule of the Link family, through the shared library: every function
// refuses a null handle with InvalidHandle and false, null or -1, and leaves its
// output arguments alone.
#include <gtest/gtest.h>

#include "Network/Link.h"
#include "NullHandleRows.h"
#include "System/SmartHeap.h"

namespace Halvrin::Network {
namespace {

// A release function with an empty body: the rows pass it only with a null link, and the value it
// would release is an int inside NullHandleArguments, which must not be freed.
void NoRelease(Link::_Handle*, void*) { }

} // namespace

namespace NullHandleTesting {

// Builds the rows for later use by ExpectEveryRowRefused. Block and value point into what
// arguments owns, so arguments must outlive the rows.
NullHandleRows LinkRows(NullHandleArguments& arguments)
{
    System::SmartHeap::_Block* const block = arguments.block;
    // A named variable gives the SetData and AddAttribute rows a copy to capture, to which their
    // reference-to-pointer parameter can bind.
    const Link::ReleaseFunction release = &NoRelease;
    int* const value = &arguments.value;
    const unsigned int refused = ErrorCode::InvalidHandle;
    // A null from GetData could also mean that no data was set, so the return value alone proves
    // little; the stored code tells a refusal apart. The literal arguments also choose the
    // overload: "abc" with 3u calls the Send that takes raw bytes, while a block pointer calls one
    // of the other two.
    return {
        { "Link::AddRef(Link::_Handle*)", [] { return Link::AddRef(nullptr) == -1; }, refused },
        { "Link::Release(Link::_Handle*)", [] { return Link::Release(nullptr) == -1; }, refused },
        { "Link::Close(Link::_Handle*)", [] { return !Link::Close(nullptr); }, refused },
        { "Link::GetLocalEndpoint(Link::_Handle*)", [] { return Link::GetLocalEndpoint(nullptr) == nullptr; },
            refused },
        { "Link::GetRemoteEndpoint(Link::_Handle*)", [] { return Link::GetRemoteEndpoint(nullptr) == nullptr; },
            refused },
        { "Link::Send(Link::_Handle*, void const*, unsigned int)", [] { return !Link::Send(nullptr, "abc", 3u); },
            refused },
        { "Link::Send(Link::_Handle*, System::SmartHeap::_Block*)", [=] { return !Link::Send(nullptr, block); },
            refused },
        { "Link::Send(Link::_Handle*, System::SmartHeap::_Block*, unsigned int)",
            [=] { return !Link::Send(nullptr, block, 4u); }, refused },
        { "Link::Recv(Link::_Handle*, unsigned int)", [] { return !Link::Recv(nullptr, 16); }, refused },
        { "Link::SetData(Link::_Handle*, void*)", [=] { return !Link::SetData(nullptr, value); }, refused },
        { "Link::SetData(Link::_Handle*, void*, void (* const&)(Link::_Handle*, void*), void*)",
            [=] { return !Link::SetData(nullptr, value, release, value); }, refused },
        { "Link::GetData(Link::_Handle*)", [] { return Link::GetData(nullptr) == nullptr; }, refused },
        { "Link::AddAttribute(Link::_Handle*, char const*, void*)",
            [=] { return !Link::AddAttribute(nullptr, "name", value); }, refused },
        { "Link::AddAttribute(Link::_Handle*, char const*, void*, void (* const&)(Link::_Handle*, void*), void*)",
            [=] { return !Link::AddAttribute(nullptr, "name", value, release, value); }, refused },
        { "Link::RemoveAttribute(Link::_Handle*, char const*)", [] { return !Link::RemoveAttribute(nullptr, "name"); },
            refused },
        { "Link::FindAttribute(Link::_Handle*, char const*, void**)",
            [=] {
                // Starts out non-null so that a refused call which clears its output is caught:
                // had FindAttribute written null, found == value would be false and the row would
                // fail.
                void* found = value;
                return !Link::FindAttribute(nullptr, "name", &found) && found == value;
            },
            refused },
        { "Link::LockReadStream(Link::_Handle*)", [] { return Link::LockReadStream(nullptr) == nullptr; }, refused },
        { "Link::UnlockReadStream(Link::_Handle*)", [] { return !Link::UnlockReadStream(nullptr); }, refused },
        { "Link::GetConfig(Link::_Handle*)", [] { return Link::GetConfig(nullptr) == nullptr; }, refused },
    };
}

} // namespace NullHandleTesting

namespace {

using namespace NullHandleTesting;

// Each row starts from the code NotReady, so a function that returns the right value but stores no
// code of its own still fails.
TEST(NullHandleLink, EveryLinkExportRefusesANullHandle)
{
    // Declared before the rows are made, so that it is destroyed after them; the table is a
    // temporary that is gone at the end of the next statement.
    NullHandleArguments arguments;
    ExpectEveryRowRefused(LinkRows(arguments));
}

} // namespace
} // namespace Halvrin::Network
