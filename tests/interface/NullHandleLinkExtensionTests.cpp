// The handle rule of the link extension, through the shared library: a null handle
// is refused with InvalidHandle and 0 or false.
#include <functional>

#include <gtest/gtest.h>

#include "Network/LinkExtensions.h"
#include "System/Diagnostics.h"

namespace Halvrin::Network {
namespace {

namespace Diagnostics = System::Diagnostics;

struct ExtensionNullRow {
    const char* name;
    std::function<bool()> callIsRefused;
};

TEST(NullHandleLinkExtension, EveryExtensionExportRefusesANullHandle)
{
    const ExtensionNullRow rows[] = {
        { "GetQueuedBytes", [] { return Link::GetQueuedBytes(nullptr) == 0; } },
        { "CloseWhenSent", [] { return !Link::CloseWhenSent(nullptr); } },
        { "ShutdownSend", [] { return !Link::ShutdownSend(nullptr); } },
        { "KeepOpenAfterPeerEnds", [] { return !Link::KeepOpenAfterPeerEnds(nullptr, true); } },
        { "HasPeerEnded", [] { return !Link::HasPeerEnded(nullptr); } },
        { "GetCloseReason", [] { return Link::GetCloseReason(nullptr) == Link::CloseReason::Open; } },
    };
    for (const ExtensionNullRow& row : rows) {
        SCOPED_TRACE(row.name);
        Diagnostics::SetLastError(ErrorCode::NotReady);
        EXPECT_TRUE(row.callIsRefused());
        EXPECT_EQ(Diagnostics::GetLastError(), ErrorCode::InvalidHandle);
    }
}

} // namespace
} // namespace Halvrin::Network
