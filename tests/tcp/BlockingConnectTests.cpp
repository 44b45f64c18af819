// Connecting one socket on the calling thread: every way an attempt can end, the
// socket's mode afterwards, and that a refused attempt is never taken for a
// connection, with or without a time limit.
#include <functional>

#include <gtest/gtest.h>

#include "Frame/Interrupter.h"
#include "TCP/BlockingConnect.h"
#include "TcpTestSupport.h"

namespace Halvrin::Network {
namespace {

using Impl::SocketHolder;
using Impl::TCP::BlockingConnect;
namespace ConnectOutcome = Impl::TCP::ConnectOutcome;
using namespace Halvrin::Testing;

// Each value picks one of the fixture's ports through AddressOf: one that completes a connect, one
// that rejects it, and one that leaves the attempt pending until something else ends it.
enum class Target { Listening, Refusing, Hanging };
// None passes INVALID_SOCKET instead of an interrupter, Clear passes an interrupter's socket that
// is not signalled, and AlreadySet passes one signalled before the connect starts.
enum class Interrupt { None, Clear, AlreadySet };

struct AttemptCase {
    const char* name;
    Target target;
    // Zero or less means no limit, so -5 against the refusing port has to end just as 0 does.
    int timeout;
    Interrupt interrupt;
    // This also fixes the return value the test expects: 0 for Connected, SOCKET_ERROR for the
    // other outcomes.
    int expectedOutcome;
};

class BlockingConnectTest : public ::testing::Test {
protected:
    Sockets::sockaddr_in AddressOf(Target target)
    {
        switch (target) {
        case Target::Listening:
            return LoopbackAddress(LocalPort(listener_.Get()));
        case Target::Refusing:
            return LoopbackAddress(refusing_.Port());
        case Target::Hanging:
            return LoopbackAddress(hanging_.Port());
        }
        // Reached only by a value outside the enumerators; it gives that path a zeroed address to
        // return.
        return {};
    }

    OwnedSocket listener_ = ListenOnLoopback();
    RefusingPort refusing_;
    HangingListener hanging_;
    // One interrupter serves a whole test, so a test that sets it has to reset it before a later
    // attempt relies on its being clear.
    Impl::Interrupter interrupter_;
};

TEST_F(BlockingConnectTest, EveryAttemptEndsAsItMust)
{
    // The long limits tell one ending from another. A refusal under a limit of 60000 must come
    // back as Error and not as TimedOut, and an interrupter set beforehand must win over that same
    // limit.
    const AttemptCase cases[] = {
        { "plain, listening", Target::Listening, 0, Interrupt::None, ConnectOutcome::Connected },
        { "plain, refused", Target::Refusing, 0, Interrupt::None, ConnectOutcome::Error },
        { "negative limit is plain, refused", Target::Refusing, -5, Interrupt::None, ConnectOutcome::Error },
        { "limit, listening", Target::Listening, 5000, Interrupt::None, ConnectOutcome::Connected },
        { "limit, refused", Target::Refusing, 60000, Interrupt::None, ConnectOutcome::Error },
        { "limit, hanging", Target::Hanging, 150, Interrupt::None, ConnectOutcome::TimedOut },
        { "interrupter clear, listening", Target::Listening, 0, Interrupt::Clear, ConnectOutcome::Connected },
        { "interrupter clear, refused", Target::Refusing, 0, Interrupt::Clear, ConnectOutcome::Error },
        { "interrupter clear, limit, hanging", Target::Hanging, 150, Interrupt::Clear, ConnectOutcome::TimedOut },
        { "interrupter set, no limit, hanging", Target::Hanging, 0, Interrupt::AlreadySet,
            ConnectOutcome::Interrupted },
        { "interrupter set, limit, hanging", Target::Hanging, 60000, Interrupt::AlreadySet,
            ConnectOutcome::Interrupted },
    };
    for (const AttemptCase& attempt : cases) {
        SCOPED_TRACE(attempt.name);
        bool wasSet = false;
        // Clears what an earlier row may have left, so that a Clear row really starts with a quiet
        // interrupter.
        interrupter_.Reset(&wasSet);
        if (attempt.interrupt == Interrupt::AlreadySet) {
            interrupter_.Set();
            // The row is about a signal that is there before the connect begins, so the test
            // polls, with a zero wait each time, until the interrupter's socket reads as ready.
            ASSERT_TRUE(Eventually([&] {
                Sockets::WSAPOLLFD entry { interrupter_.GetSocket(), Sockets::POLLRDNORM, 0 };
                return Sockets::WSAPoll(&entry, 1, 0) == 1;
            }));
        }
        const Sockets::SOCKET interruptSocket
            = attempt.interrupt == Interrupt::None ? Sockets::INVALID_SOCKET : interrupter_.GetSocket();

        // Each row gets a fresh socket, because one that has already been through a connect cannot
        // stand for a new attempt.
        SocketHolder socket(NewTcpSocket());
        int outcome = -1;
        const int result
            = BlockingConnect(attempt.timeout, AddressOf(attempt.target), &socket, interruptSocket, &outcome);
        EXPECT_EQ(outcome, attempt.expectedOutcome);
        EXPECT_EQ(result, attempt.expectedOutcome == ConnectOutcome::Connected ? 0 : Sockets::SOCKET_ERROR);
        EXPECT_TRUE(socket.blocking) << "a socket that came in blocking leaves blocking";
        EXPECT_TRUE(socket.IsOpen()) << "the caller closes the socket, not the connect";
        if (attempt.interrupt == Interrupt::AlreadySet) {
            // Reset reports the previous state as it clears it. A true here shows that the signal
            // survived the connect, so other waits on the same interrupter would still see it.
            interrupter_.Reset(&wasSet);
            EXPECT_TRUE(wasSet) << "the wait only watches the interrupter, it never drains it";
        }
    }
}

TEST_F(BlockingConnectTest, ASocketThatCameInNonBlockingLeavesNonBlocking)
{
    for (const Target target : { Target::Listening, Target::Refusing }) {
        SocketHolder socket(NewTcpSocket());
        Sockets::u_long nonBlocking = 1;
        ASSERT_EQ(Sockets::ioctlsocket(socket.socket, Sockets::FIONBIO, &nonBlocking), 0);
        // The holder's flag is a record separate from the mode of the socket itself, so the test
        // sets both and they agree when the connect begins.
        socket.blocking = false;
        int outcome = -1;
        BlockingConnect(2000, AddressOf(target), &socket, Sockets::INVALID_SOCKET, &outcome);
        EXPECT_FALSE(socket.blocking);
        // A non-blocking receive on a socket with nothing to read says so at once.
        char byte = 0;
        // The receive checks the real mode rather than the flag, and only after a connection: on a
        // refused socket it would fail for another reason. Nobody sends on this connection, so a
        // socket left blocking would wait here.
        if (outcome == ConnectOutcome::Connected) {
            EXPECT_EQ(Sockets::recv(socket.socket, &byte, 1, 0), Sockets::SOCKET_ERROR);
            EXPECT_EQ(Sockets::WSAGetLastError(), Sockets::WSAEWOULDBLOCK);
        }
    }
}

TEST_F(BlockingConnectTest, AConnectedSocketIsBackInBlockingModeAndUsable)
{
    SocketHolder socket(NewTcpSocket());
    int outcome = -1;
    // The interrupter is passed but never set, so the connect takes the path that watches it and
    // still has to end in a connection.
    ASSERT_EQ(BlockingConnect(2000, AddressOf(Target::Listening), &socket, interrupter_.GetSocket(), &outcome), 0);
    ASSERT_EQ(outcome, ConnectOutcome::Connected);
    OwnedSocket accepted(Sockets::accept(listener_.Get(), nullptr, nullptr));
    ASSERT_NE(accepted.Get(), Sockets::INVALID_SOCKET);
    ASSERT_EQ(Sockets::send(accepted.Get(), "x", 1, 0), 1);
    // Blocking again: this receive waits for the byte instead of failing at once.
    char byte = 0;
    EXPECT_EQ(Sockets::recv(socket.socket, &byte, 1, 0), 1);
    EXPECT_EQ(byte, 'x');
}

TEST_F(BlockingConnectTest, ANullOutcomeIsAcceptedOnEveryPath)
{
    const struct {
        Target target;
        int timeout;
        // Only chooses whether the interrupter's socket is passed. Nothing sets it in this test,
        // so the refused row must end by the refusal.
        bool interrupt;
        int expected;
    } cases[] = {
        { Target::Listening, 0, false, 0 },
        { Target::Refusing, 0, false, Sockets::SOCKET_ERROR },
        { Target::Listening, 1000, false, 0 },
        { Target::Refusing, 1000, true, Sockets::SOCKET_ERROR },
        { Target::Hanging, 50, false, Sockets::SOCKET_ERROR },
    };
    for (const auto& attempt : cases) {
        SocketHolder socket(NewTcpSocket());
        // With no outcome to fill in, the return value is all the caller learns: a refusal and an
        // expired limit both read as SOCKET_ERROR.
        EXPECT_EQ(BlockingConnect(attempt.timeout, AddressOf(attempt.target), &socket,
                      attempt.interrupt ? interrupter_.GetSocket() : Sockets::INVALID_SOCKET, nullptr),
            attempt.expected);
    }
}

TEST_F(BlockingConnectTest, AnInterrupterSetWhileWaitingEndsTheWait)
{
    SocketHolder socket(NewTcpSocket());
    int outcome = -1;
    std::thread setter([&] {
        // Set from another thread once the connect is under way; whether it is already
        // waiting or not, the outcome is the same.
        interrupter_.Set();
    });
    // With a limit of 0 there is no time-out to end the wait, so the hanging attempt depends on
    // the interrupter.
    const int result = BlockingConnect(0, AddressOf(Target::Hanging), &socket, interrupter_.GetSocket(), &outcome);
    // The join comes before the reset, so that Set has returned before the interrupter is cleared.
    setter.join();
    EXPECT_EQ(result, Sockets::SOCKET_ERROR);
    EXPECT_EQ(outcome, ConnectOutcome::Interrupted);
    interrupter_.Reset(nullptr);
}

} // namespace
} // namespace Halvrin::Network
