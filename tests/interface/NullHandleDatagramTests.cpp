// The handle rule of the DatagramLink family and its extension, through the shared
// library: a null handle is refused with InvalidHandle and false, null or 0,
// DestroyHandle accepts null with Success, and CreateHandle without a pool fails.
#include <gtest/gtest.h>

#include "Network/DatagramLink.h"
#include "Network/DatagramLinkExtensions.h"
#include "Network/Endpoint.h"
#include "NullHandleRows.h"
#include "System/SmartHeap.h"

namespace Halvrin::Network {
namespace {

namespace SmartHeap = System::SmartHeap;

// Empty body, since the rows only need a non-null callback to pass to SetOnReceived. The const on
// the endpoint parameter is not part of the function's type, so its address still converts to
// ReceivedCallback.
void IgnoreDatagram(DatagramLink::_Handle*, Endpoint::_Handle* const, SmartHeap::_Block*, unsigned int, void*) { }

} // namespace

namespace NullHandleTesting {

// Only builds the rows; the exports run later, when ExpectEveryRowRefused calls each lambda.
// EveryRow also collects these rows for the coverage tests, which read the signature text alone.
// That text must therefore match the export list up to the parenthesis that closes the parameter
// list; ExportOf cuts what follows, such as ", without a pool".
NullHandleRows DatagramRows(NullHandleArguments& arguments)
{
    // Local copies, so that the [=] lambdas hold the pointers themselves and not a reference to
    // arguments. The objects still belong to arguments, which must outlive any call of a row that
    // passes them.
    Endpoint::_Handle* const endpoint = arguments.endpoint;
    SmartHeap::_Block* const block = arguments.block;
    const DatagramLink::ReceivedCallback callback = &IgnoreDatagram;
    // The argument types choose the Send overload: "data" with 4 takes the void const* one, block
    // with 4u the sized block one. The comma in the DestroyHandle row makes its lambda true, so
    // that row tests only the stored code.
    return {
        { "DatagramLink::CreateHandle(System::Threading::ThreadPool::_Handle*), without a pool",
            [] { return DatagramLink::CreateHandle(nullptr) == nullptr; }, ErrorCode::Failed },
        { "DatagramLink::DestroyHandle(DatagramLink::_Handle*)",
            [] { return DatagramLink::DestroyHandle(nullptr), true; }, ErrorCode::Success },
        { "DatagramLink::Start(DatagramLink::_Handle*, unsigned short)",
            [] { return !DatagramLink::Start(nullptr, 0); }, ErrorCode::InvalidHandle },
        { "DatagramLink::Stop(DatagramLink::_Handle*)", [] { return !DatagramLink::Stop(nullptr); },
            ErrorCode::InvalidHandle },
        { "DatagramLink::Send(DatagramLink::_Handle*, Endpoint::_Handle*, void const*, unsigned int)",
            [=] { return !DatagramLink::Send(nullptr, endpoint, "data", 4); }, ErrorCode::InvalidHandle },
        { "DatagramLink::Send(DatagramLink::_Handle*, Endpoint::_Handle*, System::SmartHeap::_Block*)",
            [=] { return !DatagramLink::Send(nullptr, endpoint, block); }, ErrorCode::InvalidHandle },
        { "DatagramLink::Send(DatagramLink::_Handle*, Endpoint::_Handle*, System::SmartHeap::_Block*, unsigned int)",
            [=] { return !DatagramLink::Send(nullptr, endpoint, block, 4u); }, ErrorCode::InvalidHandle },
        { "DatagramLink::Recv(DatagramLink::_Handle*, unsigned int)", [] { return !DatagramLink::Recv(nullptr, 64); },
            ErrorCode::InvalidHandle },
        { "DatagramLink::GetConfig(DatagramLink::_Handle*)", [] { return DatagramLink::GetConfig(nullptr) == nullptr; },
            ErrorCode::InvalidHandle },
        { "DatagramLink::SetOnReceived(DatagramLink::_Handle*, void (* const&)(DatagramLink::_Handle*, "
          "Endpoint::_Handle*, System::SmartHeap::_Block*, unsigned int, void*), void*)",
            [=] { return !DatagramLink::SetOnReceived(nullptr, callback, nullptr); }, ErrorCode::InvalidHandle },
        // DatagramLink extension
        { "DatagramLink::StartOnAnyPort(DatagramLink::_Handle*)", [] { return !DatagramLink::StartOnAnyPort(nullptr); },
            ErrorCode::InvalidHandle },
        { "DatagramLink::GetLocalPort(DatagramLink::_Handle*)", [] { return DatagramLink::GetLocalPort(nullptr) == 0; },
            ErrorCode::InvalidHandle },
        { "DatagramLink::SetSocketGroup(DatagramLink::_Handle*, unsigned int)",
            [] { return !DatagramLink::SetSocketGroup(nullptr, 0); }, ErrorCode::InvalidHandle },
        { "DatagramLink::SetSocketBuffers(DatagramLink::_Handle*, unsigned int, unsigned int)",
            [] { return !DatagramLink::SetSocketBuffers(nullptr, 1u << 20, 1u << 20); }, ErrorCode::InvalidHandle },
    };
}

} // namespace NullHandleTesting

namespace {

using namespace NullHandleTesting;

TEST(NullHandleDatagram, EveryExportRefusesOrAcceptsAsItMust)
{
    NullHandleArguments arguments;
    // The rows are a temporary that is gone before arguments is destroyed. NotReady is stored
    // before each call, so a GetLocalPort that returned 0 without storing a code would still fail
    // its row.
    ExpectEveryRowRefused(DatagramRows(arguments));
}

} // namespace
} // namespace Halvrin::Network
