// The interrupter's loopback pair: Set makes the receiving socket readable, Reset
// drains it, and destruction or a failed construction leaves no socket open.
#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>
#endif

#include <utility>

#include <gtest/gtest.h>

#include "Frame/Interrupter.h"
#include "Network/Interrupter.h"
#include "System/Diagnostics.h"
#include "TestSupport.h"

// The address sanitizer builds run the undefined-behaviour checker too.
#if defined(__SANITIZE_ADDRESS__)
#define HALVRIN_TESTS_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define HALVRIN_TESTS_UNDER_ASAN 1
#endif
#endif
#ifndef HALVRIN_TESTS_UNDER_ASAN
#define HALVRIN_TESTS_UNDER_ASAN 0
#endif

namespace Halvrin::Network {
namespace {

namespace Sockets = Impl::Sockets;
namespace Diagnostics = System::Diagnostics;
using Halvrin::Testing::Eventually;

short PollEvents(Sockets::SOCKET socket)
{
    Sockets::WSAPOLLFD entry { socket, Sockets::POLLIN, 0 };
    if (Sockets::WSAPoll(&entry, 1, 0) == Sockets::SOCKET_ERROR)
        return Sockets::POLLERR;
    return entry.revents;
}

bool Readable(Sockets::SOCKET socket)
{
    return (PollEvents(socket) & Sockets::POLLIN) != 0;
}

unsigned int BytesWaiting(Sockets::SOCKET socket)
{
    Sockets::u_long waiting = 0;
    if (Sockets::ioctlsocket(socket, Sockets::FIONREAD, &waiting) != 0)
        return 0;
    return waiting;
}

class InterrupterTest : public testing::Test {
protected:
    void SetUp() override
    {
        handle_ = Interrupter::CreateHandle();
        ASSERT_NE(handle_, nullptr);
        ASSERT_EQ(Diagnostics::GetLastError(), ErrorCode::Success);
        receiver_ = Impl::AsInterface(handle_)->GetSocket();
        ASSERT_NE(receiver_, Sockets::INVALID_SOCKET);
    }

    void TearDown() override { Interrupter::DestroyHandle(handle_); }

    // Sets `count` times and waits until every byte has reached the receiver.
    void SetAndWaitForArrival(unsigned int count)
    {
        for (unsigned int i = 0; i < count; ++i) {
            Diagnostics::SetLastError(ErrorCode::Unexpected);
            ASSERT_TRUE(Interrupter::Set(handle_));
            ASSERT_EQ(Diagnostics::GetLastError(), ErrorCode::Success);
        }
        ASSERT_TRUE(Eventually([&] { return Readable(receiver_) && BytesWaiting(receiver_) >= count; }))
            << BytesWaiting(receiver_) << " of " << count << " bytes arrived";
    }

    bool ResetReports()
    {
        bool wasSet = false;
        Diagnostics::SetLastError(ErrorCode::Unexpected);
        EXPECT_TRUE(Interrupter::Reset(handle_, &wasSet));
        EXPECT_EQ(Diagnostics::GetLastError(), ErrorCode::Success);
        return wasSet;
    }

    Interrupter::_Handle* handle_ = nullptr;
    Sockets::SOCKET receiver_ = Sockets::INVALID_SOCKET;
};

TEST_F(InterrupterTest, NewInterrupterIsClear)
{
    EXPECT_FALSE(Readable(receiver_));
    EXPECT_FALSE(ResetReports());
}

TEST_F(InterrupterTest, SetIsReportedByOneResetOnly)
{
    SetAndWaitForArrival(1);
    EXPECT_TRUE(ResetReports());
    EXPECT_FALSE(Readable(receiver_));
    EXPECT_FALSE(ResetReports());
}

TEST_F(InterrupterTest, OneResetConsumesMoreThanOneBufferOfSets)
{
    SetAndWaitForArrival(2500);
    EXPECT_TRUE(ResetReports());
    EXPECT_EQ(BytesWaiting(receiver_), 0u);
    EXPECT_FALSE(ResetReports());
}

TEST_F(InterrupterTest, ResetWithoutOutputStillConsumes)
{
    SetAndWaitForArrival(3);
    EXPECT_TRUE(Interrupter::Reset(handle_, nullptr));
    EXPECT_EQ(Diagnostics::GetLastError(), ErrorCode::Success);
    EXPECT_FALSE(ResetReports());
}

TEST_F(InterrupterTest, SetAgainAfterResetIsSeenAgain)
{
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        SetAndWaitForArrival(1);
        EXPECT_TRUE(ResetReports());
        EXPECT_FALSE(ResetReports());
    }
}

TEST(InterrupterLifetime, DestroyClosesTheReceivingSocket)
{
    Interrupter::_Handle* handle = Interrupter::CreateHandle();
    ASSERT_NE(handle, nullptr);
    const Sockets::SOCKET receiver = Impl::AsInterface(handle)->GetSocket();
    EXPECT_EQ(PollEvents(receiver) & Sockets::POLLNVAL, 0);
    Interrupter::DestroyHandle(handle);
    EXPECT_EQ(Diagnostics::GetLastError(), ErrorCode::Success);
#if defined(_WIN32)
    // Winsock may refuse the whole poll of a closed handle instead of flagging its entry.
    Sockets::WSAPOLLFD entry { receiver, Sockets::POLLIN, 0 };
    if (Sockets::WSAPoll(&entry, 1, 0) == Sockets::SOCKET_ERROR)
        EXPECT_EQ(Sockets::WSAGetLastError(), Sockets::WSAENOTSOCK) << "a closed handle stays invalid";
    else
        EXPECT_NE(entry.revents & Sockets::POLLNVAL, 0) << "a closed handle stays invalid";
#else
    EXPECT_NE(PollEvents(receiver) & Sockets::POLLNVAL, 0) << "a closed handle stays invalid";
#endif
}

#if !defined(_WIN32)
// A failed construction is driven through the process's descriptor limit, which
// Linux has and Windows does not (it sets no per-process limit on sockets that a
// test could lower), so the case is Linux's only.

// The two lowest descriptor numbers that are free right now.
std::pair<int, int> LowestFreeDescriptors()
{
    const int first = ::open("/dev/null", O_RDONLY);
    const int second = ::open("/dev/null", O_RDONLY);
    ::close(first);
    ::close(second);
    return { first, second };
}

TEST(InterrupterLifetime, FailedConstructionLeavesNoSocketOpen)
{
#if HALVRIN_TESTS_UNDER_ASAN
    // The undefined-behaviour checker opens a pipe to check an object's type when the
    // constructor throws; without a free descriptor it reports the check as failed.
    GTEST_SKIP() << "needs a free descriptor under the sanitizer runtime";
#endif
    // Whatever the socket layer opens once, on its first use, is open before the limit.
    Interrupter::DestroyHandle(Interrupter::CreateHandle());

    rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    const auto [first, second] = LowestFreeDescriptors();
    ASSERT_GE(first, 0);
    ASSERT_GT(second, first);

    // Room for one more descriptor: the listener can be opened, the sender cannot.
    rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(second);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    Diagnostics::SetLastError(ErrorCode::Success);
    Interrupter::_Handle* handle = Interrupter::CreateHandle();
    const unsigned int code = Diagnostics::GetLastError();
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);

    EXPECT_EQ(handle, nullptr);
    EXPECT_EQ(code, ErrorCode::Failed);
    Interrupter::DestroyHandle(handle);
    EXPECT_EQ(LowestFreeDescriptors().first, first) << "the listener was closed";
}
#endif

} // namespace
} // namespace Halvrin::Network
