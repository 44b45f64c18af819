// Socket options by key on a real TCP socket, through the exported functions.
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "Frame/LinkConfig.h"
#include "Network/LinkConfig.h"
#include "System/Diagnostics.h"

namespace Halvrin::Network {
namespace {

namespace Sockets = Impl::Sockets;
namespace Diagnostics = System::Diagnostics;

// Options are set and read by key through the exported functions, and the results are compared
// with what getsockopt says about the same socket. The fixture opens an unconnected TCP socket,
// builds a LinkConfig on it and gives the tests a handle that is merely a view of that object, so
// the handle is never destroyed by itself. A call can be stopped at three stages, each with its
// own code: missing arguments give InvalidArgument, then an unknown key gives NotFound, then a
// refusing socket gives SocketOptionFailed. The last test asks the key table directly, without a
// socket.
class LinkConfigOnSocket : public testing::Test {
protected:
    void SetUp() override
    {
        socket_
            = Sockets::WSASocketW(Sockets::AF_INET, Sockets::SOCK_STREAM, 0, nullptr, 0, Sockets::WSA_FLAG_OVERLAPPED);
        ASSERT_NE(socket_, Sockets::INVALID_SOCKET);
        config_.emplace(socket_);
        // Points at the object inside the optional, so it is good only until config_ is reset or
        // filled again.
        handle_ = Impl::AsHandle<LinkConfig::_Handle>(&*config_);
    }

    void TearDown() override
    {
        config_.reset();
        // Tests that close the socket themselves set socket_ to INVALID_SOCKET; otherwise it would
        // be closed twice, and the number might by then belong to another socket.
        if (socket_ != Sockets::INVALID_SOCKET)
            Sockets::closesocket(socket_);
    }

    int RawOption(int level, int option)
    {
        // With a one-byte answer the other bytes keep this -1: an answer of 1 leaves 0xFFFFFF01 on
        // a little-endian machine, which is why only the low byte is then used.
        int value = -1;
        int length = sizeof(value);
        // Goes around LinkConfig, so a set and a get that are wrong in the same way cannot confirm
        // each other.
        EXPECT_EQ(Sockets::getsockopt(socket_, level, option, reinterpret_cast<char*>(&value), &length), 0);
        // Winsock answers some boolean options (TCP_NODELAY) in a single byte.
        if (length == 1)
            return static_cast<unsigned char>(value & 0xFF);
        EXPECT_EQ(length, static_cast<int>(sizeof(value)));
        return value;
    }

    Sockets::SOCKET socket_ = Sockets::INVALID_SOCKET;
    // Optional because the object needs a socket, which exists only once SetUp has run.
    std::optional<Impl::TCP::LinkConfig> config_;
    LinkConfig::_Handle* handle_ = nullptr;
};

TEST_F(LinkConfigOnSocket, TcpNoDelaySetAndReadBackWithTheBoolForm)
{
    // A new TCP socket has this option off, so each of the three values is a real change and a set
    // that did nothing would be noticed.
    for (const bool wanted : { true, false, true }) {
        SCOPED_TRACE(wanted);
        Diagnostics::SetLastError(ErrorCode::Unexpected);
        ASSERT_TRUE(LinkConfig::SetValue(handle_, "TcpNoDelay", wanted));
        EXPECT_EQ(Diagnostics::GetLastError(), ErrorCode::Success);
        // Starts as the opposite of the expected value, so a getter that wrote nothing would fail
        // the comparison.
        bool read = !wanted;
        ASSERT_TRUE(LinkConfig::GetValue(handle_, "TcpNoDelay", &read));
        EXPECT_EQ(Diagnostics::GetLastError(), ErrorCode::Success);
        EXPECT_EQ(read, wanted);
        // Compared with zero rather than one, since a system may report an enabled option as some
        // other nonzero number.
        EXPECT_EQ(RawOption(Sockets::IPPROTO_TCP, Sockets::TCP_NODELAY) != 0, wanted);
    }
}

TEST_F(LinkConfigOnSocket, IntAndBoolFormsWorkForEveryKey)
{
    // The literal picks the overload: 1 takes the int form, true the bool form.
    ASSERT_TRUE(LinkConfig::SetValue(handle_, "TcpNoDelay", 1));
    int raw = 0;
    ASSERT_TRUE(LinkConfig::GetValue(handle_, "TcpNoDelay", &raw));
    EXPECT_NE(raw, 0);

    ASSERT_TRUE(LinkConfig::SetValue(handle_, "KeepAlive", true));
    bool keepAlive = false;
    ASSERT_TRUE(LinkConfig::GetValue(handle_, "KeepAlive", &keepAlive));
    EXPECT_TRUE(keepAlive);
    EXPECT_NE(RawOption(Sockets::SOL_SOCKET, Sockets::SO_KEEPALIVE), 0);
    // Written as an int and read as a bool, which shows that both forms reach the same option.
    ASSERT_TRUE(LinkConfig::SetValue(handle_, "KeepAlive", 0));
    ASSERT_TRUE(LinkConfig::GetValue(handle_, "KeepAlive", &keepAlive));
    EXPECT_FALSE(keepAlive);

    // The bool form reduces a number to zero or nonzero, so a buffer size in bytes reads as true.
    bool sendBuffer = false;
    ASSERT_TRUE(LinkConfig::GetValue(handle_, "SendBufferSize", &sendBuffer));
    EXPECT_TRUE(sendBuffer) << "a socket has a send buffer";
}

TEST_F(LinkConfigOnSocket, BufferSizesReadBackWhatTheSocketReports)
{
    struct Row {
        const char* key;
        int option;
    };
    for (const Row row :
        { Row { "RecvBufferSize", Sockets::SO_RCVBUF }, Row { "SendBufferSize", Sockets::SO_SNDBUF } }) {
        SCOPED_TRACE(row.key);
        // The system may adjust the 49152 bytes asked for; Linux, for example, doubles the value.
        // The checks below therefore compare with the socket's own report and not with the
        // request.
        ASSERT_TRUE(LinkConfig::SetValue(handle_, row.key, 48 * 1024));
        int size = 0;
        ASSERT_TRUE(LinkConfig::GetValue(handle_, row.key, &size));
        EXPECT_EQ(Diagnostics::GetLastError(), ErrorCode::Success);
        EXPECT_GT(size, 0);
        EXPECT_EQ(size, RawOption(Sockets::SOL_SOCKET, row.option));
    }
}

TEST_F(LinkConfigOnSocket, KeysMatchExactlyOrAreNotFound)
{
    // Covers wrong case, blanks and a tab at the edges, one letter too few or too many, and the
    // empty key, so neither trimming nor prefix matching can slip in.
    for (const char* key : { "tcpnodelay", "TCPNODELAY", "TcpNoDelay ", " TcpNoDelay", "TcpNoDela", "TcpNoDelayX", "",
             "Keepalive", "RecvBufferSize\t" }) {
        SCOPED_TRACE(std::string("key \"") + key + "\"");
        EXPECT_FALSE(LinkConfig::SetValue(handle_, key, 1));
        EXPECT_EQ(Diagnostics::GetLastError(), ErrorCode::NotFound);
        EXPECT_FALSE(LinkConfig::SetValue(handle_, key, true));
        EXPECT_EQ(Diagnostics::GetLastError(), ErrorCode::NotFound);
        // A marker value: still finding 77 after the call shows that a failed read leaves the
        // caller's variable alone.
        int number = 77;
        EXPECT_FALSE(LinkConfig::GetValue(handle_, key, &number));
        EXPECT_EQ(Diagnostics::GetLastError(), ErrorCode::NotFound);
        EXPECT_EQ(number, 77);
        bool flag = true;
        EXPECT_FALSE(LinkConfig::GetValue(handle_, key, &flag));
        EXPECT_EQ(Diagnostics::GetLastError(), ErrorCode::NotFound);
        EXPECT_TRUE(flag);
    }
}

TEST_F(LinkConfigOnSocket, MissingKeyOrOutputIsInvalidArgumentBeforeTheKeyIsLookedAt)
{
    int number = 0;
    bool flag = false;
    EXPECT_FALSE(LinkConfig::SetValue(handle_, nullptr, 1));
    EXPECT_EQ(Diagnostics::GetLastError(), ErrorCode::InvalidArgument);
    EXPECT_FALSE(LinkConfig::SetValue(handle_, nullptr, true));
    EXPECT_EQ(Diagnostics::GetLastError(), ErrorCode::InvalidArgument);
    EXPECT_FALSE(LinkConfig::GetValue(handle_, nullptr, &number));
    EXPECT_EQ(Diagnostics::GetLastError(), ErrorCode::InvalidArgument);
    EXPECT_FALSE(LinkConfig::GetValue(handle_, nullptr, &flag));
    EXPECT_EQ(Diagnostics::GetLastError(), ErrorCode::InvalidArgument);
    // The cast is needed because a bare nullptr would fit the int and the bool overload equally
    // well.
    EXPECT_FALSE(LinkConfig::GetValue(handle_, "TcpNoDelay", static_cast<int*>(nullptr)));
    EXPECT_EQ(Diagnostics::GetLastError(), ErrorCode::InvalidArgument);
    // Both the key and the output are bad here; getting InvalidArgument instead of NotFound shows
    // which check comes first.
    EXPECT_FALSE(LinkConfig::GetValue(handle_, "NoSuchKey", static_cast<bool*>(nullptr)));
    EXPECT_EQ(Diagnostics::GetLastError(), ErrorCode::InvalidArgument);
}

// Every form fails with SocketOptionFailed and leaves the caller's variable alone.
void ExpectEveryFormFailsWithSocketOptionFailed(LinkConfig::_Handle* handle)
{
    // The four calls use each overload once, with a different key each time.
    EXPECT_FALSE(LinkConfig::SetValue(handle, "TcpNoDelay", 1));
    EXPECT_EQ(Diagnostics::GetLastError(), ErrorCode::SocketOptionFailed);
    EXPECT_FALSE(LinkConfig::SetValue(handle, "KeepAlive", true));
    EXPECT_EQ(Diagnostics::GetLastError(), ErrorCode::SocketOptionFailed);
    int number = 77;
    EXPECT_FALSE(LinkConfig::GetValue(handle, "RecvBufferSize", &number));
    EXPECT_EQ(Diagnostics::GetLastError(), ErrorCode::SocketOptionFailed);
    EXPECT_EQ(number, 77);
    bool flag = true;
    EXPECT_FALSE(LinkConfig::GetValue(handle, "SendBufferSize", &flag));
    EXPECT_EQ(Diagnostics::GetLastError(), ErrorCode::SocketOptionFailed);
    EXPECT_TRUE(flag);
}

TEST_F(LinkConfigOnSocket, AfterTheLinkClosedItsSocketEveryCallFails)
{
    Sockets::closesocket(socket_);
    socket_ = Sockets::INVALID_SOCKET;
    // Tells the config that its socket is gone; the handle itself stays usable and answers with an
    // error code.
    config_->MarkSocketClosed();
    ExpectEveryFormFailsWithSocketOptionFailed(handle_);
}

TEST_F(LinkConfigOnSocket, ClosedSocketNotYetMarkedIsRefusedByTheSocketLayer)
{
    // The window between the link's closesocket and its MarkSocketClosed.
    Sockets::closesocket(socket_);
    // Clears only the fixture's copy; the config still holds the closed number. No socket may be
    // opened before the calls below, as it could be given that number and the options would then
    // apply to it.
    socket_ = Sockets::INVALID_SOCKET;
    ExpectEveryFormFailsWithSocketOptionFailed(handle_);
}

TEST(OptionTable, MapsTheFourKeysToTheirLevelAndOption)
{
    struct Row {
        const char* key;
        int level;
        int option;
    };
    const Row rows[] = {
        { "SendBufferSize", Sockets::SOL_SOCKET, Sockets::SO_SNDBUF },
        { "RecvBufferSize", Sockets::SOL_SOCKET, Sockets::SO_RCVBUF },
        { "KeepAlive", Sockets::SOL_SOCKET, Sockets::SO_KEEPALIVE },
        { "TcpNoDelay", Sockets::IPPROTO_TCP, Sockets::TCP_NODELAY },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.key);
        // Starts out empty, so the key, level and option checked below must have been filled in by
        // the lookup.
        Impl::TCP::OptionEntry found {};
        ASSERT_TRUE(Impl::TCP::FindOption(row.key, found));
        EXPECT_EQ(found.key, row.key);
        EXPECT_EQ(found.level, row.level);
        EXPECT_EQ(found.option, row.option);
    }
    // Filled with recognizable values to show that a failed lookup leaves the entry's key as it
    // was; "keepalive" differs from the real key only in case.
    Impl::TCP::OptionEntry untouched { Impl::MPHeapString("none"), 1, 2 };
    EXPECT_FALSE(Impl::TCP::FindOption("keepalive", untouched));
    EXPECT_EQ(untouched.key, "none");
}

} // namespace
} // namespace Halvrin::Network
