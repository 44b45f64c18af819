// The link configuration's dead-peer keys on a real TCP socket, through the exported
// functions: each is set and read back in its own units, with the conventions of the
// four original keys. A key whose option the socket layer of this system does not
// take is skipped with the reason, never passed.
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Frame/LinkConfig.h"
#include "Network/LinkConfig.h"
#include "Network/LinkConfigExtensions.h"
#include "System/Diagnostics.h"

namespace Halvrin::Network {
namespace {

namespace Sockets = Impl::Sockets;
namespace Diagnostics = System::Diagnostics;

struct KeyCase {
    const char* key;
    // Values set, each with what reads back.
    std::vector<std::pair<int, int>> values;
};

void PrintTo(const KeyCase& c, std::ostream* out)
{
    *out << c.key;
}

class DeadPeerKey : public testing::TestWithParam<KeyCase> {
protected:
    void SetUp() override
    {
        socket_
            = Sockets::WSASocketW(Sockets::AF_INET, Sockets::SOCK_STREAM, 0, nullptr, 0, Sockets::WSA_FLAG_OVERLAPPED);
        ASSERT_NE(socket_, Sockets::INVALID_SOCKET);
        config_.emplace(socket_);
        handle_ = Impl::AsHandle<LinkConfig::_Handle>(&*config_);
    }

    void TearDown() override
    {
        config_.reset();
        if (socket_ != Sockets::INVALID_SOCKET)
            Sockets::closesocket(socket_);
    }

    // Skips the test when the socket refuses the key's option outright; the caller
    // returns when IsSkipped() says so.
    void SkipWhenRefused(const char* key, int value)
    {
        if (LinkConfig::SetValue(handle_, key, value))
            return;
        ASSERT_EQ(Diagnostics::GetLastError(), ErrorCode::SocketOptionFailed) << key;
        GTEST_SKIP() << "the socket layer of this system does not take the option behind \"" << key << "\"";
    }

    Sockets::SOCKET socket_ = Sockets::INVALID_SOCKET;
    std::optional<Impl::TCP::LinkConfig> config_;
    LinkConfig::_Handle* handle_ = nullptr;
};

TEST_P(DeadPeerKey, SetAndReadBackInItsUnits)
{
    const KeyCase& c = GetParam();
    SkipWhenRefused(c.key, c.values.front().first);
    if (IsSkipped() || HasFatalFailure())
        return;
    for (const auto& [set, expected] : c.values) {
        SCOPED_TRACE(std::string(c.key) + " = " + std::to_string(set));
        Diagnostics::SetLastError(ErrorCode::Unexpected);
        ASSERT_TRUE(LinkConfig::SetValue(handle_, c.key, set));
        EXPECT_EQ(Diagnostics::GetLastError(), ErrorCode::Success);
        int read = -12345;
        Diagnostics::SetLastError(ErrorCode::Unexpected);
        ASSERT_TRUE(LinkConfig::GetValue(handle_, c.key, &read));
        EXPECT_EQ(Diagnostics::GetLastError(), ErrorCode::Success);
        EXPECT_EQ(read, expected);
    }
}

TEST_P(DeadPeerKey, BoolFormsPassOneAndReadNonZeroAsTrue)
{
    const KeyCase& c = GetParam();
    SkipWhenRefused(c.key, c.values.front().first);
    if (IsSkipped() || HasFatalFailure())
        return;
    ASSERT_TRUE(LinkConfig::SetValue(handle_, c.key, true));
    int read = 0;
    ASSERT_TRUE(LinkConfig::GetValue(handle_, c.key, &read));
    // One unit: a second, a probe, or for the timeout one millisecond kept as a second.
    EXPECT_EQ(read, std::string(c.key) == "UserTimeout" ? 1000 : 1);
    bool on = false;
    ASSERT_TRUE(LinkConfig::GetValue(handle_, c.key, &on));
    EXPECT_TRUE(on);
}

TEST_P(DeadPeerKey, ClosedSocketFailsAndLeavesTheValueAlone)
{
    const KeyCase& c = GetParam();
    SkipWhenRefused(c.key, c.values.front().first);
    if (IsSkipped() || HasFatalFailure())
        return;
    config_->MarkSocketClosed();
    Diagnostics::SetLastError(ErrorCode::Success);
    EXPECT_FALSE(LinkConfig::SetValue(handle_, c.key, c.values.front().first));
    EXPECT_EQ(Diagnostics::GetLastError(), ErrorCode::SocketOptionFailed);
    int read = 77;
    EXPECT_FALSE(LinkConfig::GetValue(handle_, c.key, &read));
    EXPECT_EQ(Diagnostics::GetLastError(), ErrorCode::SocketOptionFailed);
    EXPECT_EQ(read, 77);
    bool flag = false;
    EXPECT_FALSE(LinkConfig::GetValue(handle_, c.key, &flag));
    EXPECT_FALSE(flag);
}

INSTANTIATE_TEST_SUITE_P(Keys, DeadPeerKey,
    testing::Values(KeyCase { "KeepAliveIdle", { { 2, 2 }, { 30, 30 }, { 7200, 7200 } } },
        KeyCase { "KeepAliveInterval", { { 1, 1 }, { 75, 75 } } },
        KeyCase { "KeepAliveCount", { { 3, 3 }, { 9, 9 }, { 1, 1 } } },
        // Whole seconds, rounded up; 0 asks for the system's own bound.
        KeyCase { "UserTimeout", { { 4000, 4000 }, { 1500, 2000 }, { 1, 1000 }, { 0, 0 } } }),
    [](const testing::TestParamInfo<KeyCase>& info) { return std::string(info.param.key); });

// Names match exactly, as for the original keys, and an unknown one touches nothing.
TEST(DeadPeerKeyNames, NearMissesAreNotFound)
{
    const Sockets::SOCKET socket
        = Sockets::WSASocketW(Sockets::AF_INET, Sockets::SOCK_STREAM, 0, nullptr, 0, Sockets::WSA_FLAG_OVERLAPPED);
    ASSERT_NE(socket, Sockets::INVALID_SOCKET);
    {
        Impl::TCP::LinkConfig config(socket);
        LinkConfig::_Handle* handle = Impl::AsHandle<LinkConfig::_Handle>(&config);
        for (const char* key : { "keepaliveidle", "KeepAliveIdle ", "KeepAliveIdl", "KeepAliveIntervals", "Usertimeout",
                 "KeepAliveCount\t", "" }) {
            SCOPED_TRACE(key);
            EXPECT_FALSE(LinkConfig::SetValue(handle, key, 5));
            EXPECT_EQ(Diagnostics::GetLastError(), ErrorCode::NotFound);
            int read = 31;
            EXPECT_FALSE(LinkConfig::GetValue(handle, key, &read));
            EXPECT_EQ(Diagnostics::GetLastError(), ErrorCode::NotFound);
            EXPECT_EQ(read, 31);
        }
    }
    Sockets::closesocket(socket);
}

} // namespace
} // namespace Halvrin::Network
