// The handle rule of every exported function, through the shared library: a null
// handle is refused with InvalidHandle and false or null, and DestroyHandle accepts
// null with Success.
#include <functional>

#include <gtest/gtest.h>

#include "Network/Endpoint.h"
#include "Network/Interrupter.h"
#include "Network/LinkConfig.h"
#include "System/Diagnostics.h"

namespace Halvrin::Network {
namespace {

namespace Diagnostics = System::Diagnostics;

struct NullHandleRow {
    const char* name;
    // Calls the export with a null handle; true when it returned what it must and left
    // its output arguments alone.
    std::function<bool()> callIsRefused;
    unsigned int expectedCode;
};

TEST(NullHandle, EveryExportRefusesOrAcceptsAsItMust)
{
    const NullHandleRow rows[] = {
        // Endpoint
        { "Endpoint::CreateHandle(source)", [] { return Endpoint::CreateHandle(nullptr) == nullptr; },
            ErrorCode::InvalidArgument },
        { "Endpoint::DestroyHandle", [] { return Endpoint::DestroyHandle(nullptr), true; }, ErrorCode::Success },
        { "Endpoint::GetIPAddress",
            [] {
                char text[16] = "untouched";
                return !Endpoint::GetIPAddress(nullptr, text, sizeof(text)) && text[0] == 'u';
            },
            ErrorCode::InvalidHandle },
        { "Endpoint::GetPort",
            [] {
                unsigned short port = 77;
                return !Endpoint::GetPort(nullptr, &port) && port == 77;
            },
            ErrorCode::InvalidHandle },
        { "Endpoint::GetVersion",
            [] {
                IP::Version::Type version = IP::Version::IPv6;
                return !Endpoint::GetVersion(nullptr, &version) && version == IP::Version::IPv6;
            },
            ErrorCode::InvalidHandle },
        // Interrupter
        { "Interrupter::DestroyHandle", [] { return Interrupter::DestroyHandle(nullptr), true; }, ErrorCode::Success },
        { "Interrupter::Set", [] { return !Interrupter::Set(nullptr); }, ErrorCode::InvalidHandle },
        { "Interrupter::Reset",
            [] {
                bool wasSet = true;
                return !Interrupter::Reset(nullptr, &wasSet) && wasSet;
            },
            ErrorCode::InvalidHandle },
        // LinkConfig
        { "LinkConfig::SetValue(int)", [] { return !LinkConfig::SetValue(nullptr, "TcpNoDelay", 1); },
            ErrorCode::InvalidHandle },
        { "LinkConfig::SetValue(bool)", [] { return !LinkConfig::SetValue(nullptr, "TcpNoDelay", true); },
            ErrorCode::InvalidHandle },
        { "LinkConfig::GetValue(int*)",
            [] {
                int value = 77;
                return !LinkConfig::GetValue(nullptr, "TcpNoDelay", &value) && value == 77;
            },
            ErrorCode::InvalidHandle },
        { "LinkConfig::GetValue(bool*)",
            [] {
                bool value = true;
                return !LinkConfig::GetValue(nullptr, "TcpNoDelay", &value) && value;
            },
            ErrorCode::InvalidHandle },
    };
    for (const NullHandleRow& row : rows) {
        SCOPED_TRACE(row.name);
        // A code that none of the rows expects, so that each must store its own.
        Diagnostics::SetLastError(ErrorCode::NotReady);
        EXPECT_TRUE(row.callIsRefused());
        EXPECT_EQ(Diagnostics::GetLastError(), row.expectedCode);
    }
}

TEST(NullHandle, ArgumentChecksComeAfterTheHandleCheck)
{
    // A null handle with null outputs is still a handle fault.
    Diagnostics::SetLastError(ErrorCode::Success);
    EXPECT_FALSE(Endpoint::GetIPAddress(nullptr, nullptr, 0));
    EXPECT_EQ(Diagnostics::GetLastError(), ErrorCode::InvalidHandle);
    EXPECT_FALSE(LinkConfig::GetValue(nullptr, nullptr, static_cast<int*>(nullptr)));
    EXPECT_EQ(Diagnostics::GetLastError(), ErrorCode::InvalidHandle);
}

} // namespace
} // namespace Halvrin::Network
