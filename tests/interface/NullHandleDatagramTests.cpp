// The handle rule of the DatagramLink family, through the shared library: a null
// handle is refused with InvalidHandle and false or null, and DestroyHandle accepts
// null with Success.
#include <functional>

#include <gtest/gtest.h>

#include "Network/DatagramLink.h"
#include "Network/Endpoint.h"
#include "System/Diagnostics.h"
#include "System/SmartHeap.h"

namespace Halvrin::Network {
namespace {

namespace Diagnostics = System::Diagnostics;
namespace SmartHeap = System::SmartHeap;

void IgnoreDatagram(DatagramLink::_Handle*, Endpoint::_Handle* const, SmartHeap::_Block*, unsigned int, void*) { }

TEST(NullHandleDatagram, EveryExportRefusesOrAcceptsAsItMust)
{
    // Arguments that would be valid, so that only the handle can be the fault.
    Endpoint::_Handle* endpoint = Endpoint::CreateHandle("127.0.0.1", 9, IP::Version::IPv4);
    SmartHeap::_Block* block = SmartHeap::Alloc(4);
    const DatagramLink::ReceivedCallback callback = &IgnoreDatagram;
    const struct {
        const char* name;
        std::function<bool()> callIsRefused;
        unsigned int expectedCode;
    } rows[] = {
        { "DatagramLink::DestroyHandle", [] { return DatagramLink::DestroyHandle(nullptr), true; },
            ErrorCode::Success },
        { "DatagramLink::Start", [] { return !DatagramLink::Start(nullptr, 0); }, ErrorCode::InvalidHandle },
        { "DatagramLink::Stop", [] { return !DatagramLink::Stop(nullptr); }, ErrorCode::InvalidHandle },
        { "DatagramLink::Send(data)", [&] { return !DatagramLink::Send(nullptr, endpoint, "data", 4); },
            ErrorCode::InvalidHandle },
        { "DatagramLink::Send(block)", [&] { return !DatagramLink::Send(nullptr, endpoint, block); },
            ErrorCode::InvalidHandle },
        { "DatagramLink::Send(block, size)", [&] { return !DatagramLink::Send(nullptr, endpoint, block, 4u); },
            ErrorCode::InvalidHandle },
        { "DatagramLink::Recv", [] { return !DatagramLink::Recv(nullptr, 64); }, ErrorCode::InvalidHandle },
        { "DatagramLink::GetConfig", [] { return DatagramLink::GetConfig(nullptr) == nullptr; },
            ErrorCode::InvalidHandle },
        { "DatagramLink::SetOnReceived", [&] { return !DatagramLink::SetOnReceived(nullptr, callback, nullptr); },
            ErrorCode::InvalidHandle },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Diagnostics::SetLastError(ErrorCode::NotReady);
        EXPECT_TRUE(row.callIsRefused());
        EXPECT_EQ(Diagnostics::GetLastError(), row.expectedCode);
    }
    SmartHeap::Free(block);
    Endpoint::DestroyHandle(endpoint);
}

} // namespace
} // namespace Halvrin::Network
