// Posting overlapped receives and sends through the completion I/O task: what it
// refuses, and that what it posts completes on the pool with the bytes moved.
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "Async/AsyncIOTaskHolder.h"
#include "Async/AsyncIOTask_IOCP.h"
#include "Async/DispatchCompletion.h"
#include "AsyncTestSupport.h"
#include "System/Diagnostics.h"

namespace Halvrin::Network::AsyncTests {
namespace {

namespace Diagnostics = System::Diagnostics;
using Impl::AsyncIOTaskHolder;
using Impl::DispatchCompletion;
using Impl::IAsyncIOTask;

// Runs overlapped socket I/O on a real pool at two levels: the raw task, which takes a socket and
// an overlapped, and the holder's Post methods, which take a record. A socket has to be bound to
// the task before anything is posted on it. A successful post hands its record to the pool, which
// completes and destroys it, so the tests wait for the destroyed signal before they read the
// report and the buffers. A refused post leaves the record with the caller. TearDown releases the
// holder before the pool it was built on.
class IOTaskTest : public PoolTest {
protected:
    void SetUp() override
    {
        PoolTest::SetUp();
        holder_ = std::make_unique<AsyncIOTaskHolder>(&DispatchCompletion, pool_);
    }
    void TearDown() override
    {
        holder_.reset();
        PoolTest::TearDown();
    }
    IAsyncIOTask& Task() { return holder_->GetTask(); }

    std::unique_ptr<AsyncIOTaskHolder> holder_;
};

// One call that must return false, and the code it must leave behind. The calls may capture the
// test's locals by reference, so a case must not outlive the test body that built it.
struct RefusalCase {
    const char* name;
    unsigned int expectedCode;
    // Makes the call; `socket` is a real, open socket unless the case passes its own.
    std::function<bool(IAsyncIOTask&, Sockets::SOCKET)> call;
};

// The socket cases pass null pointers as well and still expect InvalidSocket, which shows that the
// socket is looked at first. The pointer cases on the data calls leave out one pointer each and
// keep the others valid, so each of them tests a single check.
TEST_F(IOTaskTest, RefusesInvalidSocketsFirstThenNullPointersInArgumentOrder)
{
    // Being constexpr lets the lambdas with an empty capture list use it.
    constexpr Sockets::SOCKET none = Sockets::INVALID_SOCKET;
    Sockets::_OVERLAPPED overlapped {};
    Sockets::sockaddr_in address {};
    auto* from = AsSockAddr(&address);
    int length = sizeof(address);
    char buffer[4];
    const RefusalCase cases[] = {
        { "Bind", ErrorCode::InvalidSocket, [](IAsyncIOTask& t, Sockets::SOCKET) { return t.Bind(none); } },
        { "Unbind", ErrorCode::InvalidSocket, [](IAsyncIOTask& t, Sockets::SOCKET) { return t.Unbind(none); } },
        { "Recv socket before pointers", ErrorCode::InvalidSocket,
            [](IAsyncIOTask& t, Sockets::SOCKET) { return t.Recv(none, nullptr, nullptr, 1); } },
        { "Recv overlapped", ErrorCode::InvalidArgument,
            [&](IAsyncIOTask& t, Sockets::SOCKET s) { return t.Recv(s, nullptr, buffer, 1); } },
        { "Recv buffer", ErrorCode::InvalidArgument,
            [&](IAsyncIOTask& t, Sockets::SOCKET s) { return t.Recv(s, &overlapped, nullptr, 1); } },
        { "Send socket before pointers", ErrorCode::InvalidSocket,
            [](IAsyncIOTask& t, Sockets::SOCKET) { return t.Send(none, nullptr, nullptr, 1); } },
        { "Send overlapped", ErrorCode::InvalidArgument,
            [&](IAsyncIOTask& t, Sockets::SOCKET s) { return t.Send(s, nullptr, buffer, 1); } },
        { "Send buffer", ErrorCode::InvalidArgument,
            [&](IAsyncIOTask& t, Sockets::SOCKET s) { return t.Send(s, &overlapped, nullptr, 1); } },
        { "RecvFrom socket before pointers", ErrorCode::InvalidSocket,
            [](IAsyncIOTask& t, Sockets::SOCKET) { return t.RecvFrom(none, nullptr, nullptr, nullptr, nullptr, 1); } },
        { "RecvFrom overlapped", ErrorCode::InvalidArgument,
            [&](IAsyncIOTask& t, Sockets::SOCKET s) { return t.RecvFrom(s, nullptr, from, &length, buffer, 1); } },
        { "RecvFrom address", ErrorCode::InvalidArgument,
            [&](IAsyncIOTask& t, Sockets::SOCKET s) {
                return t.RecvFrom(s, &overlapped, nullptr, &length, buffer, 1);
            } },
        { "RecvFrom length", ErrorCode::InvalidArgument,
            [&](IAsyncIOTask& t, Sockets::SOCKET s) { return t.RecvFrom(s, &overlapped, from, nullptr, buffer, 1); } },
        { "RecvFrom buffer", ErrorCode::InvalidArgument,
            [&](IAsyncIOTask& t, Sockets::SOCKET s) { return t.RecvFrom(s, &overlapped, from, &length, nullptr, 1); } },
        { "SendTo socket before pointers", ErrorCode::InvalidSocket,
            [](IAsyncIOTask& t, Sockets::SOCKET) { return t.SendTo(none, nullptr, nullptr, 16, nullptr, 1); } },
        { "SendTo overlapped", ErrorCode::InvalidArgument,
            [&](IAsyncIOTask& t, Sockets::SOCKET s) { return t.SendTo(s, nullptr, from, 16, buffer, 1); } },
        { "SendTo address", ErrorCode::InvalidArgument,
            [&](IAsyncIOTask& t, Sockets::SOCKET s) { return t.SendTo(s, &overlapped, nullptr, 16, buffer, 1); } },
        { "SendTo buffer", ErrorCode::InvalidArgument,
            [&](IAsyncIOTask& t, Sockets::SOCKET s) { return t.SendTo(s, &overlapped, from, 16, nullptr, 1); } },
        { "RecvReserved socket", ErrorCode::InvalidSocket,
            [](IAsyncIOTask& t, Sockets::SOCKET) { return t.RecvReserved(none, nullptr); } },
        { "RecvReserved pointer", ErrorCode::InvalidArgument,
            [](IAsyncIOTask& t, Sockets::SOCKET s) { return t.RecvReserved(s, nullptr); } },
        { "SendReserved socket", ErrorCode::InvalidSocket,
            [](IAsyncIOTask& t, Sockets::SOCKET) { return t.SendReserved(none, nullptr); } },
        { "SendReserved pointer", ErrorCode::InvalidArgument,
            [](IAsyncIOTask& t, Sockets::SOCKET s) { return t.SendReserved(s, nullptr); } },
    };
    // Open, but never bound to the task. Posting on an unbound socket gives Unexpected elsewhere
    // in these tests, so InvalidArgument here shows that the null pointer is caught before the
    // post is tried.
    BoundSocket open(Sockets::SOCK_DGRAM);
    for (const RefusalCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Neighbouring cases often expect the same code, so it is cleared each time; otherwise a
        // call that stored nothing could pass on the code of the case before.
        Diagnostics::SetLastError(ErrorCode::Success);
        EXPECT_FALSE(c.call(Task(), open.socket));
        EXPECT_EQ(Diagnostics::GetLastError(), c.expectedCode);
    }
}

TEST_F(IOTaskTest, ReservedAndUnbindPostNothing)
{
    BoundSocket open(Sockets::SOCK_DGRAM);
    int anything = 0;
    // NotReady serves as a marker: if it survives, the call stored nothing, and if Success
    // replaces it, the call stored its own result.
    Diagnostics::SetLastError(ErrorCode::NotReady);
    EXPECT_TRUE(Task().RecvReserved(open.socket, &anything));
    EXPECT_EQ(Diagnostics::GetLastError(), ErrorCode::NotReady) << "RecvReserved stores no code";
    EXPECT_TRUE(Task().SendReserved(open.socket, &anything));
    EXPECT_EQ(Diagnostics::GetLastError(), ErrorCode::Success);
    // SendReserved has just left Success, so the marker is set again to show that Unbind stores
    // Success itself.
    Diagnostics::SetLastError(ErrorCode::NotReady);
    EXPECT_TRUE(Task().Unbind(open.socket));
    EXPECT_EQ(Diagnostics::GetLastError(), ErrorCode::Success);
}

// Unbind reports success without undoing Bind, so a caller cannot use the pair to attach the same
// socket a second time.
TEST_F(IOTaskTest, UnbindLeavesTheSocketAttached)
{
    BoundSocket open(Sockets::SOCK_DGRAM);
    ASSERT_TRUE(Task().Bind(open.socket));
    EXPECT_TRUE(Task().Unbind(open.socket));
    EXPECT_FALSE(Task().Bind(open.socket)) << "a socket already bound cannot be bound again";
}

TEST_F(IOTaskTest, PostsOnAnUnboundSocketAreRefusedWithoutACompletion)
{
    ConnectedPair pair;
    // Held by a unique_ptr because the refused post does not take the record over. Were a
    // completion to arrive all the same, the pool would destroy it too.
    auto record = std::make_unique<ProbeResult>(pair.client, report_);
    char buffer[4] = {};
    EXPECT_FALSE(holder_->PostRecv(record.get(), buffer, sizeof(buffer)));
    EXPECT_EQ(Diagnostics::GetLastError(), ErrorCode::Unexpected);
    EXPECT_EQ(report_.completions, 0);
}

TEST_F(IOTaskTest, SendAndRecvBetweenConnectedSocketsCompleteOnThePool)
{
    ConnectedPair pair;
    // Both ends are bound, since each of them has an operation posted on it and needs its
    // completion delivered to the pool.
    ASSERT_TRUE(Task().Bind(pair.client));
    ASSERT_TRUE(Task().Bind(pair.server));

    char received[16] = {};
    // Two operations are in flight at once, so each gets its own report. The list behind NewReport
    // keeps earlier references valid as more are added.
    ProbeReport& recvReport = NewReport();
    ASSERT_TRUE(holder_->PostRecv(new ProbeResult(pair.server, recvReport), received, sizeof(received)));
    // Nothing has been sent yet, so the receive is still pending, and a pending operation counts
    // as a successful post.
    EXPECT_EQ(Diagnostics::GetLastError(), ErrorCode::Success);

    const std::string message = "hello, pool";
    // The payload is passed by address, so the message has to stay alive and unchanged until the
    // send completes; the same goes for the receive buffer.
    ASSERT_TRUE(holder_->PostSend(
        new ProbeResult(pair.client, report_), message.data(), static_cast<unsigned int>(message.size())));
    EXPECT_EQ(Diagnostics::GetLastError(), ErrorCode::Success);

    ASSERT_TRUE(report_.destroyed.WaitFor(1));
    EXPECT_EQ(report_.bytes, message.size());
    EXPECT_TRUE(report_.completedOnPoolThread);
    ASSERT_TRUE(recvReport.destroyed.WaitFor(1));
    EXPECT_EQ(recvReport.bytes, message.size());
    EXPECT_TRUE(recvReport.completedOnPoolThread);
    // The length comes from the completion, not from a terminator: 11 bytes of the 16-byte buffer
    // are used.
    EXPECT_EQ(std::string(received, recvReport.bytes), message);
}

TEST_F(IOTaskTest, PostsOfLengthZeroAreMade)
{
    ConnectedPair pair;
    ASSERT_TRUE(Task().Bind(pair.client));
    ASSERT_TRUE(Task().Bind(pair.server));
    char buffer[1] = {};

    // A receive of nothing is posted like any other and completes once the socket is
    // readable: it tells that data is there and takes none of it.
    ProbeReport& recvReport = NewReport();
    // Starting from an error code shows that the post stores Success itself, even with no bytes to
    // move.
    Diagnostics::SetLastError(ErrorCode::Unexpected);
    ASSERT_TRUE(holder_->PostRecv(new ProbeResult(pair.server, recvReport), buffer, 0));
    EXPECT_EQ(Diagnostics::GetLastError(), ErrorCode::Success);

    Diagnostics::SetLastError(ErrorCode::Unexpected);
    ASSERT_TRUE(holder_->PostSend(new ProbeResult(pair.client, report_), buffer, 0));
    EXPECT_EQ(Diagnostics::GetLastError(), ErrorCode::Success);
    ASSERT_TRUE(report_.destroyed.WaitFor(1));
    EXPECT_EQ(report_.completions, 1);
    EXPECT_EQ(report_.bytes, 0u);

    const char wakeUp = 'x';
    // The zero-length send put nothing into the TCP stream, so this byte is what makes the
    // server's side readable and lets the waiting receive complete.
    ASSERT_EQ(Sockets::send(pair.client, &wakeUp, 1, 0), 1);
    ASSERT_TRUE(recvReport.destroyed.WaitFor(1));
    EXPECT_EQ(recvReport.completions, 1);
    EXPECT_EQ(recvReport.bytes, 0u);
    char left = 0;
    EXPECT_EQ(Sockets::recv(pair.server, &left, 1, 0), 1) << "the byte is still there";
    EXPECT_EQ(left, 'x');
}

TEST_F(IOTaskTest, RecvFromTakesOneDatagramAndItsSender)
{
    BoundSocket receiver(Sockets::SOCK_DGRAM);
    BoundSocket sender(Sockets::SOCK_DGRAM);
    // The receiver is bound for PostRecvFrom and the sender for PostSendTo; binding one does
    // nothing for the other.
    ASSERT_TRUE(Task().Bind(receiver.socket));
    ASSERT_TRUE(Task().Bind(sender.socket));

    // The record's storage: what the completion fills must outlive the post.
    Sockets::sockaddr_in from {};
    // Goes in as the room available for the sender's address, and the completion may write to it,
    // so it has to live as long as the address and the buffer.
    int fromLength = sizeof(from);
    char received[32] = {};
    ASSERT_TRUE(holder_->PostRecvFrom(
        new ProbeResult(receiver.socket, report_), AsSockAddr(&from), &fromLength, received, sizeof(received)));

    const std::string datagram = "one datagram";
    ProbeReport& sendReport = NewReport();
    ASSERT_TRUE(holder_->PostSendTo(new ProbeResult(sender.socket, sendReport), AsSockAddr(&receiver.address),
        sizeof(receiver.address), datagram.data(), static_cast<unsigned int>(datagram.size())));
    ASSERT_TRUE(sendReport.destroyed.WaitFor(1));
    EXPECT_EQ(sendReport.bytes, datagram.size());

    ASSERT_TRUE(report_.destroyed.WaitFor(1));
    EXPECT_TRUE(report_.completedOnPoolThread);
    // An ASSERT, because the next line builds a string from this count: 12 bytes for this
    // datagram, well inside the 32-byte buffer.
    ASSERT_EQ(report_.bytes, datagram.size());
    EXPECT_EQ(std::string(received, report_.bytes), datagram);
    // Both sides are in network byte order, so they compare without conversion. The sender's port
    // is known because BoundSocket reads back the one the system chose.
    EXPECT_EQ(from.sin_port, sender.address.sin_port);
    EXPECT_EQ(from.sin_addr.s_addr, sender.address.sin_addr.s_addr);
}

TEST_F(IOTaskTest, ClosingTheSocketCompletesAPendingRecvWithNoBytes)
{
    ConnectedPair pair;
    // Only the server's end is bound, as nothing is posted on the client's.
    ASSERT_TRUE(Task().Bind(pair.server));
    char buffer[8] = {};
    ASSERT_TRUE(holder_->PostRecv(new ProbeResult(pair.server, report_), buffer, sizeof(buffer)));
    EXPECT_EQ(report_.completions, 0) << "nothing was sent yet";
    // The client closes with no data sent or left unread, so the server sees an orderly end of the
    // stream, which a TCP receive reports as zero bytes.
    Sockets::closesocket(pair.client);
    // Keeps the pair's destructor from closing the old handle value again, which the system may
    // have given to another socket by then.
    pair.client = Sockets::INVALID_SOCKET;
    ASSERT_TRUE(report_.destroyed.WaitFor(1));
    EXPECT_EQ(report_.bytes, 0u);
}

} // namespace
} // namespace Halvrin::Network::AsyncTests
