// The handle rule of the Endpoint, Interrupter and LinkConfig families, through the
// shared library: a null handle is refused with InvalidHandle and false or null,
// DestroyHandle accepts null with Success, and the functions that take no handle make
// one.
#include <gtest/gtest.h>

#include "Network/Endpoint.h"
#include "Network/Interrupter.h"
#include "Network/LinkConfig.h"
#include "NullHandleRows.h"
#include "System/Diagnostics.h"

namespace Halvrin::Network {

namespace NullHandleTesting {

// Takes the arguments only to share the signature of the other row functions; each call here makes
// its own values, so the parameter has no name.
NullHandleRows FrameRows(NullHandleArguments&)
{
    // Not every null is a handle fault: CreateHandle from another endpoint takes its null as a bad
    // argument and stores InvalidArgument, and CreateHandle with null text succeeds. For SetValue,
    // the literals 1 and true choose between the int and bool overloads.
    return {
        // Endpoint
        { "Endpoint::CreateHandle(char const*, unsigned short, IP::Version::Type), no text is 0.0.0.0",
            [] {
                // The lambda fixes both the overload and the arguments of CreateHandle.
                // MakesOneWithSuccess reads the stored code before it destroys the endpoint, so
                // the destroy cannot hide a failure of the create.
                return MakesOneWithSuccess(
                    [] { return Endpoint::CreateHandle(nullptr, 9, IP::Version::IPv4); }, Endpoint::DestroyHandle);
            },
            ErrorCode::Success },
        { "Endpoint::CreateHandle(Endpoint::_Handle*)", [] { return Endpoint::CreateHandle(nullptr) == nullptr; },
            ErrorCode::InvalidArgument },
        { "Endpoint::DestroyHandle(Endpoint::_Handle*)", [] { return Endpoint::DestroyHandle(nullptr), true; },
            ErrorCode::Success },
        { "Endpoint::GetIPAddress(Endpoint::_Handle*, char*, unsigned int)",
            [] {
                // Sixteen bytes hold the longest IPv4 text with its terminator, so the size gives
                // no reason to refuse. An emptied or overwritten buffer would no longer start with
                // 'u'.
                char text[16] = "untouched";
                return !Endpoint::GetIPAddress(nullptr, text, sizeof(text)) && text[0] == 'u';
            },
            ErrorCode::InvalidHandle },
        { "Endpoint::GetPort(Endpoint::_Handle*, unsigned short*)",
            [] {
                // A marker other than 0, so that a port reset to zero on refusal shows up.
                unsigned short port = 77;
                return !Endpoint::GetPort(nullptr, &port) && port == 77;
            },
            ErrorCode::InvalidHandle },
        { "Endpoint::GetVersion(Endpoint::_Handle*, IP::Version::Type*)",
            [] {
                // Starts as IPv6 so that a refused call which writes IPv4 is noticed.
                IP::Version::Type version = IP::Version::IPv6;
                return !Endpoint::GetVersion(nullptr, &version) && version == IP::Version::IPv6;
            },
            ErrorCode::InvalidHandle },
        // Interrupter
        { "Interrupter::CreateHandle(), takes no handle",
            [] { return MakesOneWithSuccess([] { return Interrupter::CreateHandle(); }, Interrupter::DestroyHandle); },
            ErrorCode::Success },
        { "Interrupter::DestroyHandle(Interrupter::_Handle*)", [] { return Interrupter::DestroyHandle(nullptr), true; },
            ErrorCode::Success },
        { "Interrupter::Set(Interrupter::_Handle*)", [] { return !Interrupter::Set(nullptr); },
            ErrorCode::InvalidHandle },
        { "Interrupter::Reset(Interrupter::_Handle*, bool*)",
            [] {
                // Starts as true because a refused call that reports "was not set" would write
                // false.
                bool wasSet = true;
                return !Interrupter::Reset(nullptr, &wasSet) && wasSet;
            },
            ErrorCode::InvalidHandle },
        // LinkConfig
        { "LinkConfig::SetValue(LinkConfig::_Handle*, char const*, int)",
            [] { return !LinkConfig::SetValue(nullptr, "TcpNoDelay", 1); }, ErrorCode::InvalidHandle },
        { "LinkConfig::SetValue(LinkConfig::_Handle*, char const*, bool)",
            [] { return !LinkConfig::SetValue(nullptr, "TcpNoDelay", true); }, ErrorCode::InvalidHandle },
        { "LinkConfig::GetValue(LinkConfig::_Handle*, char const*, int*)",
            [] {
                // Neither 0 nor 1, so that either setting of a switch written here would be seen.
                int value = 77;
                return !LinkConfig::GetValue(nullptr, "TcpNoDelay", &value) && value == 77;
            },
            ErrorCode::InvalidHandle },
        { "LinkConfig::GetValue(LinkConfig::_Handle*, char const*, bool*)",
            [] {
                // True for the same reason as wasSet above: a cleared output must differ from the
                // starting value.
                bool value = true;
                return !LinkConfig::GetValue(nullptr, "TcpNoDelay", &value) && value;
            },
            ErrorCode::InvalidHandle },
    };
}

} // namespace NullHandleTesting

namespace {

namespace Diagnostics = System::Diagnostics;
using namespace NullHandleTesting;

// Runs the rows of all three families; a failure carries the signature of its row through
// SCOPED_TRACE.
TEST(NullHandle, EveryExportRefusesOrAcceptsAsItMust)
{
    NullHandleArguments arguments;
    ExpectEveryRowRefused(FrameRows(arguments));
}

// Passes several faults at once, so that the stored code shows which check ran first.
TEST(NullHandle, ArgumentChecksComeAfterTheHandleCheck)
{
    // A null handle with null outputs is still a handle fault.
    Diagnostics::SetLastError(ErrorCode::Success);
    EXPECT_FALSE(Endpoint::GetIPAddress(nullptr, nullptr, 0));
    EXPECT_EQ(Diagnostics::GetLastError(), ErrorCode::InvalidHandle);
    // The cast picks the int overload; a bare nullptr would fit int* and bool* equally well and
    // would not compile. The code is not reset between the two calls, so here the false result is
    // the main evidence.
    EXPECT_FALSE(LinkConfig::GetValue(nullptr, nullptr, static_cast<int*>(nullptr)));
    EXPECT_EQ(Diagnostics::GetLastError(), ErrorCode::InvalidHandle);
}

} // namespace
} // namespace Halvrin::Network
