// The handle rule of the Link family, through the shared library: every function
// refuses a null handle with InvalidHandle and false, null or -1, and leaves its
// output arguments alone.
#include <functional>

#include <gtest/gtest.h>

#include "Network/Link.h"
#include "System/Diagnostics.h"
#include "System/SmartHeap.h"

namespace Halvrin::Network {
namespace {

namespace Diagnostics = System::Diagnostics;

void NoRelease(Link::_Handle*, void*) { }

struct LinkNullRow {
    const char* name;
    // Calls the export with a null handle; true when it returned what it must.
    std::function<bool()> callIsRefused;
};

TEST(NullHandleLink, EveryLinkExportRefusesANullHandle)
{
    System::SmartHeap::_Block* block = System::SmartHeap::Alloc(8);
    const Link::ReleaseFunction release = &NoRelease;
    int value = 0;
    const LinkNullRow rows[] = {
        { "AddRef", [] { return Link::AddRef(nullptr) == -1; } },
        { "Release", [] { return Link::Release(nullptr) == -1; } },
        { "Close", [] { return !Link::Close(nullptr); } },
        { "GetLocalEndpoint", [] { return Link::GetLocalEndpoint(nullptr) == nullptr; } },
        { "GetRemoteEndpoint", [] { return Link::GetRemoteEndpoint(nullptr) == nullptr; } },
        { "Send(data, size)", [] { return !Link::Send(nullptr, "abc", 3u); } },
        { "Send(block)", [&] { return !Link::Send(nullptr, block); } },
        { "Send(block, size)", [&] { return !Link::Send(nullptr, block, 4u); } },
        { "Recv", [] { return !Link::Recv(nullptr, 16); } },
        { "SetData(data)", [&] { return !Link::SetData(nullptr, &value); } },
        { "SetData(data, release, user)", [&] { return !Link::SetData(nullptr, &value, release, &value); } },
        { "GetData", [] { return Link::GetData(nullptr) == nullptr; } },
        { "AddAttribute(name, value)", [&] { return !Link::AddAttribute(nullptr, "name", &value); } },
        { "AddAttribute(name, value, release, user)",
            [&] { return !Link::AddAttribute(nullptr, "name", &value, release, &value); } },
        { "RemoveAttribute", [] { return !Link::RemoveAttribute(nullptr, "name"); } },
        { "FindAttribute",
            [&] {
                void* found = &value;
                return !Link::FindAttribute(nullptr, "name", &found) && found == &value;
            } },
        { "LockReadStream", [] { return Link::LockReadStream(nullptr) == nullptr; } },
        { "UnlockReadStream", [] { return !Link::UnlockReadStream(nullptr); } },
        { "GetConfig", [] { return Link::GetConfig(nullptr) == nullptr; } },
    };
    EXPECT_EQ(sizeof(rows) / sizeof(rows[0]), 19u) << "every Link export has its row";
    for (const LinkNullRow& row : rows) {
        SCOPED_TRACE(row.name);
        // A code that none of the rows expects, so that each must store its own.
        Diagnostics::SetLastError(ErrorCode::NotReady);
        EXPECT_TRUE(row.callIsRefused());
        EXPECT_EQ(Diagnostics::GetLastError(), ErrorCode::InvalidHandle);
    }
    System::SmartHeap::Free(block);
}

} // namespace
} // namespace Halvrin::Network
