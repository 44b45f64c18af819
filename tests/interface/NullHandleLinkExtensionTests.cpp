// The handle rule of the link extension, through the shared library: a null handle
// is refused with InvalidHandle and 0 or false.
#include <gtest/gtest.h>

#include "Network/LinkExtensions.h"
#include "NullHandleRows.h"

namespace Halvrin::Network {

namespace NullHandleTesting {

NullHandleRows LinkExtensionRows(NullHandleArguments&)
{
    const unsigned int refused = ErrorCode::InvalidHandle;
    return {
        { "Link::GetQueuedBytes(Link::_Handle*)", [] { return Link::GetQueuedBytes(nullptr) == 0; }, refused },
        { "Link::CloseWhenSent(Link::_Handle*)", [] { return !Link::CloseWhenSent(nullptr); }, refused },
        { "Link::ShutdownSend(Link::_Handle*)", [] { return !Link::ShutdownSend(nullptr); }, refused },
        { "Link::KeepOpenAfterPeerEnds(Link::_Handle*, bool)",
            [] { return !Link::KeepOpenAfterPeerEnds(nullptr, true); }, refused },
        { "Link::HasPeerEnded(Link::_Handle*)", [] { return !Link::HasPeerEnded(nullptr); }, refused },
        { "Link::GetCloseReason(Link::_Handle*)",
            [] { return Link::GetCloseReason(nullptr) == Link::CloseReason::Open; }, refused },
    };
}

} // namespace NullHandleTesting

namespace {

using namespace NullHandleTesting;

TEST(NullHandleLinkExtension, EveryExtensionExportRefusesANullHandle)
{
    NullHandleArguments arguments;
    ExpectEveryRowRefused(LinkExtensionRows(arguments));
}

} // namespace
} // namespace Halvrin::Network
