// Endpoints built from text, copied, and read back through the exported functions.
#include <cstring>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "Frame/Endpoint.h"
#include "Network/Endpoint.h"
#include "System/Diagnostics.h"

namespace Halvrin::Network {
namespace {

using Impl::Sockets::htons;
namespace Diagnostics = System::Diagnostics;

// Endpoints are created through the exported functions and read back in two ways: through the
// getters, and through the raw socket address record that RecordOf reaches behind the handle. This
// owner destroys its handle at the end of the scope, also after a failed ASSERT, and cannot be
// copied because two owners would destroy one handle twice. A table covers creation, single tests
// cover buffer sizes, missing outputs and copying, and the last two work on Impl::Endpoint without
// a handle. Since the last error is overwritten by later calls, each check of it follows directly
// after the call it judges.
struct EndpointHandle {
    explicit EndpointHandle(Endpoint::_Handle* created)
        : handle(created)
    { }
    ~EndpointHandle() { Endpoint::DestroyHandle(handle); }
    EndpointHandle(const EndpointHandle&) = delete;
    EndpointHandle& operator=(const EndpointHandle&) = delete;
    Endpoint::_Handle* handle;
};

// The handle must not be null, and the reference is good only while the endpoint behind it lives.
const Impl::Sockets::sockaddr_in& RecordOf(Endpoint::_Handle* handle)
{
    return *Impl::AsInterface(handle)->GetSockAddr();
}

struct CreationCase {
    // Also becomes the name of the generated test, so it must be unique and hold only letters and
    // digits, as GoogleTest requires.
    const char* name;
    const char* text;
    unsigned short port;
    IP::Version::Type version;
    const char* expectedText;
    unsigned short expectedFamily;
    // The code GetVersion leaves behind, not the one from creation, which succeeds in every row.
    unsigned int expectedVersionCode;
};

void PrintTo(const CreationCase& c, std::ostream* out)
{
    *out << c.name;
}

class EndpointCreation : public testing::TestWithParam<CreationCase> { };

TEST_P(EndpointCreation, ReadsBackAddressPortAndVersion)
{
    const CreationCase& c = GetParam();
    Diagnostics::SetLastError(ErrorCode::Unexpected);
    EndpointHandle endpoint(Endpoint::CreateHandle(c.text, c.port, c.version));
    ASSERT_NE(endpoint.handle, nullptr);
    EXPECT_EQ(Diagnostics::GetLastError(), ErrorCode::Success);

    char text[16] = "untouched";
    EXPECT_TRUE(Endpoint::GetIPAddress(endpoint.handle, text, sizeof(text)));
    EXPECT_EQ(Diagnostics::GetLastError(), ErrorCode::Success);
    EXPECT_STREQ(text, c.expectedText);

    unsigned short port = 0;
    EXPECT_TRUE(Endpoint::GetPort(endpoint.handle, &port));
    EXPECT_EQ(Diagnostics::GetLastError(), ErrorCode::Success);
    EXPECT_EQ(port, c.port);
    // Port 80 is 0x0050, so the record holds the bytes 00 50; a little-endian machine reads that
    // field as 20480, while GetPort must still give 80.
    EXPECT_EQ(RecordOf(endpoint.handle).sin_port, htons(c.port)) << "the record holds network byte order";
    EXPECT_EQ(RecordOf(endpoint.handle).sin_family, c.expectedFamily);

    // Starts at a value other than Unspecified, so the rows with an unknown family show that the
    // output is really written.
    IP::Version::Type version = IP::Version::IPv6;
    EXPECT_TRUE(Endpoint::GetVersion(endpoint.handle, &version)) << "true also for an unknown family";
    EXPECT_EQ(Diagnostics::GetLastError(), c.expectedVersionCode);
    // A version outside the table, such as 3, is not handed back: its record has family 0, from
    // which only Unspecified can be read.
    EXPECT_EQ(version, c.expectedVersionCode == ErrorCode::Success ? c.version : IP::Version::Unspecified);
}

constexpr unsigned short inet = Impl::Sockets::AF_INET;
constexpr unsigned short inet6 = Impl::Sockets::AF_INET6;

// The IPv6 row changes the family alone and keeps the four-byte address. A host name gives the
// same address as the all-ones text, so reading back cannot tell these two inputs apart.
INSTANTIATE_TEST_SUITE_P(Cases, EndpointCreation,
    testing::Values(
        CreationCase { "NullTextIsAnyAddress", nullptr, 80, IP::Version::IPv4, "0.0.0.0", inet, ErrorCode::Success },
        CreationCase { "EmptyTextIsAnyAddress", "", 80, IP::Version::IPv4, "0.0.0.0", inet, ErrorCode::Success },
        CreationCase {
            "DottedText", "192.168.10.200", 8080, IP::Version::IPv4, "192.168.10.200", inet, ErrorCode::Success },
        CreationCase {
            "HostNameIsNotLookedUp", "localhost", 1, IP::Version::IPv4, "255.255.255.255", inet, ErrorCode::Success },
        CreationCase {
            "AllOnesText", "255.255.255.255", 2, IP::Version::IPv4, "255.255.255.255", inet, ErrorCode::Success },
        CreationCase { "HighestPort", "10.0.0.1", 65535, IP::Version::IPv4, "10.0.0.1", inet, ErrorCode::Success },
        CreationCase { "PortZero", "127.0.0.1", 0, IP::Version::IPv4, "127.0.0.1", inet, ErrorCode::Success },
        CreationCase {
            "IPv6KeepsTheIPv4Address", "10.1.2.3", 443, IP::Version::IPv6, "10.1.2.3", inet6, ErrorCode::Success },
        CreationCase {
            "UnspecifiedVersion", "127.0.0.1", 7, IP::Version::Unspecified, "127.0.0.1", 0, ErrorCode::Unexpected },
        CreationCase { "VersionOutsideTheTable", "127.0.0.1", 7, static_cast<IP::Version::Type>(3), "127.0.0.1", 0,
            ErrorCode::Unexpected }),
    [](const testing::TestParamInfo<CreationCase>& info) { return std::string(info.param.name); });

TEST(EndpointGetIPAddress, BufferOfExactlyTheTextAndTerminatorSuffices)
{
    EndpointHandle endpoint(Endpoint::CreateHandle("10.20.30.40", 1, IP::Version::IPv4));
    char text[12];
    // Filling with 'x' leaves no stray zero that could stand in for a terminator the call failed
    // to write.
    std::memset(text, 'x', sizeof(text));
    ASSERT_TRUE(Endpoint::GetIPAddress(endpoint.handle, text, 12));
    EXPECT_STREQ(text, "10.20.30.40");
}

TEST(EndpointGetIPAddress, BufferOneByteShortGivesEmptyTextAndFailed)
{
    EndpointHandle endpoint(Endpoint::CreateHandle("10.20.30.40", 1, IP::Version::IPv4));
    // Larger than the size passed below, so that the byte just past that size can be inspected.
    char text[16];
    std::memset(text, 'x', sizeof(text));
    EXPECT_FALSE(Endpoint::GetIPAddress(endpoint.handle, text, 11));
    EXPECT_EQ(Diagnostics::GetLastError(), ErrorCode::Failed);
    // The text is not cut short to fit; the caller gets an empty string that can still be read.
    EXPECT_EQ(text[0], '\0');
    EXPECT_EQ(text[11], 'x') << "nothing is written beyond the size given";
}

TEST(EndpointGetIPAddress, MissingBufferOrZeroSizeIsRefusedAndLeavesTheBuffer)
{
    EndpointHandle endpoint(Endpoint::CreateHandle("10.20.30.40", 1, IP::Version::IPv4));
    char text[16] = "untouched";
    // A missing buffer and a zero size give InvalidArgument, unlike a buffer that is merely too
    // short, which gives Failed and has its first byte cleared.
    EXPECT_FALSE(Endpoint::GetIPAddress(endpoint.handle, nullptr, sizeof(text)));
    EXPECT_EQ(Diagnostics::GetLastError(), ErrorCode::InvalidArgument);
    EXPECT_FALSE(Endpoint::GetIPAddress(endpoint.handle, text, 0));
    EXPECT_EQ(Diagnostics::GetLastError(), ErrorCode::InvalidArgument);
    EXPECT_STREQ(text, "untouched");
}

TEST(EndpointGetters, MissingOutputIsRefused)
{
    EndpointHandle endpoint(Endpoint::CreateHandle("10.20.30.40", 1, IP::Version::IPv4));
    EXPECT_FALSE(Endpoint::GetPort(endpoint.handle, nullptr));
    EXPECT_EQ(Diagnostics::GetLastError(), ErrorCode::InvalidArgument);
    EXPECT_FALSE(Endpoint::GetVersion(endpoint.handle, nullptr));
    EXPECT_EQ(Diagnostics::GetLastError(), ErrorCode::InvalidArgument);
}

TEST(EndpointCopy, RecordIsEqualByteForByteAndOutlivesTheSource)
{
    // Held as a plain handle rather than in EndpointHandle, because it has to be destroyed in the
    // middle of the test.
    Endpoint::_Handle* source = Endpoint::CreateHandle("172.16.5.4", 5060, IP::Version::IPv6);
    ASSERT_NE(source, nullptr);
    Diagnostics::SetLastError(ErrorCode::Unexpected);
    EndpointHandle copy(Endpoint::CreateHandle(source));
    ASSERT_NE(copy.handle, nullptr);
    EXPECT_EQ(Diagnostics::GetLastError(), ErrorCode::Success);
    EXPECT_NE(copy.handle, source);
    // Compares the padding of the record too, and has to come before the source is destroyed.
    EXPECT_EQ(std::memcmp(&RecordOf(copy.handle), &RecordOf(source), sizeof(Impl::Sockets::sockaddr_in)), 0);
    // From here on, correct answers can only come from a record that the copy owns itself.
    Endpoint::DestroyHandle(source);

    char text[16];
    unsigned short port = 0;
    IP::Version::Type version = IP::Version::Unspecified;
    EXPECT_TRUE(Endpoint::GetIPAddress(copy.handle, text, sizeof(text)));
    EXPECT_TRUE(Endpoint::GetPort(copy.handle, &port));
    EXPECT_TRUE(Endpoint::GetVersion(copy.handle, &version));
    EXPECT_STREQ(text, "172.16.5.4");
    EXPECT_EQ(port, 5060);
    EXPECT_EQ(version, IP::Version::IPv6);
}

TEST(EndpointEmpty, IsAllZeroAndHasNoVersion)
{
    const Impl::Endpoint empty;
    const unsigned char zero[sizeof(Impl::Sockets::sockaddr_in)] = {};
    EXPECT_EQ(std::memcmp(empty.GetSockAddr(), zero, sizeof(zero)), 0);
    EXPECT_STREQ(empty.GetIPAddress(), "0.0.0.0");
    EXPECT_EQ(empty.GetPort(), 0);
    EXPECT_EQ(empty.GetVersion(), IP::Version::Unspecified);
    // The code comes from the GetVersion call just above, so no other call may be put between
    // them.
    EXPECT_EQ(Diagnostics::GetLastError(), ErrorCode::Unexpected);
}

TEST(EndpointEmpty, WritableRecordIsWhatTheReadersSee)
{
    Impl::Endpoint filled;
    filled.GetSockAddr()->sin_family = Impl::Sockets::AF_INET;
    // The record takes network byte order: 4321 is 0x10E1, stored as the bytes 10 E1, and GetPort
    // turns it back.
    filled.GetSockAddr()->sin_port = htons(4321);
    // INADDR_LOOPBACK is 0x7F000001 in host order; htonl lays it out as the bytes 127, 0, 0, 1.
    filled.GetSockAddr()->sin_addr.s_addr = Impl::Sockets::htonl(Impl::Sockets::INADDR_LOOPBACK);
    EXPECT_STREQ(filled.GetIPAddress(), "127.0.0.1");
    EXPECT_EQ(filled.GetPort(), 4321);
    EXPECT_EQ(filled.GetVersion(), IP::Version::IPv4);
}

} // namespace
} // namespace Halvrin::Network
