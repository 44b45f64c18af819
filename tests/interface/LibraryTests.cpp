// The shared library in use: its entry has started the socket layer, so objects that
// need sockets can be made, and handles work across its boundary.
#include <gtest/gtest.h>

#include "Network/Endpoint.h"
#include "Network/Interrupter.h"
#include "System/Diagnostics.h"

namespace Halvrin::Network {
namespace {

namespace Diagnostics = System::Diagnostics;

// Each test makes its own handles, checks them through return values, out parameters or the last
// error, and destroys them, so the tests share no state and can run in either order.
TEST(SharedLibrary, EndpointRoundTrip)
{
    Endpoint::_Handle* endpoint = Endpoint::CreateHandle("127.0.0.1", 8080, IP::Version::IPv4);
    ASSERT_NE(endpoint, nullptr);
    Endpoint::_Handle* copy = Endpoint::CreateHandle(endpoint);
    ASSERT_NE(copy, nullptr);
    // The source goes before anything is read, so the checks below pass only if the copy keeps its
    // own address, port and version.
    Endpoint::DestroyHandle(endpoint);

    char text[16] = {};
    unsigned short port = 0;
    // Starts at a value other than the expected one, so a GetVersion that wrote nothing would fail
    // the comparison.
    IP::Version::Type version = IP::Version::Unspecified;
    EXPECT_TRUE(Endpoint::GetIPAddress(copy, text, sizeof(text)));
    EXPECT_STREQ(text, "127.0.0.1");
    EXPECT_TRUE(Endpoint::GetPort(copy, &port));
    EXPECT_EQ(port, 8080);
    EXPECT_TRUE(Endpoint::GetVersion(copy, &version));
    EXPECT_EQ(version, IP::Version::IPv4);
    Endpoint::DestroyHandle(copy);
}

TEST(SharedLibrary, InterrupterSetAndReset)
{
    Interrupter::_Handle* interrupter = Interrupter::CreateHandle();
    ASSERT_NE(interrupter, nullptr) << "last error " << Diagnostics::GetLastError();
    EXPECT_EQ(Diagnostics::GetLastError(), ErrorCode::Success);
    // Starts true, so the check below passes only if Reset writes false for an interrupter that
    // was never set.
    bool wasSet = true;
    EXPECT_TRUE(Interrupter::Reset(interrupter, &wasSet));
    EXPECT_FALSE(wasSet);
    EXPECT_TRUE(Interrupter::Set(interrupter));
    EXPECT_EQ(Diagnostics::GetLastError(), ErrorCode::Success);
    Interrupter::DestroyHandle(interrupter);
    EXPECT_EQ(Diagnostics::GetLastError(), ErrorCode::Success);
}

} // namespace
} // namespace Halvrin::Network
