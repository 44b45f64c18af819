// The socket layer's absorption of Linux: no signals, refused connects seen through
// SO_ERROR, closing a listener ends a blocked accept, poll without a handle limit,
// datagrams with their senders, and the home platform's option and error values.
#include <csignal>
#include <thread>

#include "EngineFixture.h"
#include "Wine.h"

namespace Halvrin::Testing {
namespace {

Sockets::SOCKET NewSocket(int type)
{
    return Sockets::WSASocketW(Sockets::AF_INET, type, 0, nullptr, 0, Sockets::WSA_FLAG_OVERLAPPED);
}

TEST(SocketLayer, WritingToAClosedConnectionFailsWithoutASignal)
{
    SocketPair pair = SocketPair::Make();
    Sockets::closesocket(pair.b);
    pair.b = Sockets::INVALID_SOCKET;
    // The first write may still be accepted by the kernel; the reset it draws makes a
    // later one fail. A SIGPIPE would end the test process instead.
    char data[1024] = {};
    int result = 0;
    for (int i = 0; i < 100 && result >= 0; ++i)
        result = Sockets::send(pair.a, data, sizeof(data), 0);
    EXPECT_EQ(result, Sockets::SOCKET_ERROR);
    EXPECT_EQ(Sockets::WSAGetLastError(), Sockets::WSAECONNRESET);
    pair.Close();
}

TEST(SocketLayer, ARefusedNonBlockingConnectIsReportedThroughSoError)
{
    // A port with no listener: bind a socket, read its port, close it.
    Sockets::SOCKET probe = Listen();
    const unsigned short port = LocalPort(probe);
    Sockets::closesocket(probe);

    Sockets::SOCKET s = NewSocket(Sockets::SOCK_STREAM);
    Sockets::u_long on = 1;
    ASSERT_EQ(Sockets::ioctlsocket(s, Sockets::FIONBIO, &on), 0);
    auto address = LoopbackAddress(port);
    const int result = Sockets::connect(s, reinterpret_cast<Sockets::sockaddr*>(&address), sizeof(address));
    if (result == Sockets::SOCKET_ERROR && Sockets::WSAGetLastError() == Sockets::WSAEWOULDBLOCK) {
        Sockets::WSAPOLLFD entry { s, Sockets::POLLOUT, 0 };
        ASSERT_EQ(Sockets::WSAPoll(&entry, 1, static_cast<int>(Limit().count())), 1);
        int error = 0;
        int length = sizeof(error);
        ASSERT_EQ(
            Sockets::getsockopt(s, Sockets::SOL_SOCKET, Sockets::SO_ERROR, reinterpret_cast<char*>(&error), &length),
            0);
        EXPECT_EQ(error, Sockets::WSAECONNREFUSED);
    } else {
        EXPECT_EQ(result, Sockets::SOCKET_ERROR);
        EXPECT_EQ(Sockets::WSAGetLastError(), Sockets::WSAECONNREFUSED);
    }
    Sockets::closesocket(s);
}

TEST(SocketLayer, ClosingAListenerEndsAnAcceptBlockedOnIt)
{
    Sockets::SOCKET listener = Listen();
    Signal returned;
    Sockets::SOCKET accepted = 0;
    int error = 0;
    std::thread acceptor([&] {
        accepted = Sockets::accept(listener, nullptr, nullptr);
        error = Sockets::WSAGetLastError();
        returned.Notify();
    });
    // The accept may not have started yet when the close comes; either way it must
    // return, and it must not accept on a reused descriptor number.
    Sockets::closesocket(listener);
    ASSERT_TRUE(returned.WaitFor(1));
    acceptor.join();
    EXPECT_EQ(accepted, Sockets::INVALID_SOCKET);
    // Wine ends an accept that its socket was closed under as a cancelled operation,
    // where Windows and the Linux layer report an interrupted call.
    const bool cancelledUnderWine = RunningUnderWine() && error == Sockets::WSA_OPERATION_ABORTED;
    EXPECT_TRUE(error == Sockets::WSAEINTR || error == Sockets::WSAENOTSOCK || cancelledUnderWine) << error;
}

TEST(SocketLayer, PollWorksForHandlesOfAnyNumber)
{
    // Enough sockets that the last descriptor numbers are past what select can hold.
    std::vector<Sockets::SOCKET> filler;
    for (int i = 0; i < 1100; ++i) {
        Sockets::SOCKET s = NewSocket(Sockets::SOCK_DGRAM);
        if (s == Sockets::INVALID_SOCKET)
            break; // a low descriptor limit: the pair below is then tested anyway
        filler.push_back(s);
    }
    // At the limit, give back a few so that the pair below can still be made.
    for (int i = 0; i < 16 && filler.size() < 1100 && !filler.empty(); ++i) {
        Sockets::closesocket(filler.back());
        filler.pop_back();
    }
    SocketPair pair = SocketPair::Make();
    ASSERT_EQ(Sockets::send(pair.a, "x", 1, 0), 1);
    Sockets::WSAPOLLFD entries[2] = { { pair.b, Sockets::POLLIN, 0 }, { pair.a, Sockets::POLLOUT, 0 } };
    ASSERT_EQ(Sockets::WSAPoll(entries, 2, static_cast<int>(Limit().count())), 2);
    EXPECT_TRUE(entries[0].revents & Sockets::POLLRDNORM);
    EXPECT_TRUE(entries[1].revents & Sockets::POLLWRNORM);

    Sockets::WSAPOLLFD stale { filler.empty() ? pair.a : filler.back(), Sockets::POLLIN, 0 };
    Sockets::closesocket(stale.fd);
    if (!filler.empty())
        filler.pop_back();
    else
        pair.a = Sockets::INVALID_SOCKET;
#if defined(_WIN32)
    // Winsock refuses the whole call for a closed handle (WSAENOTSOCK) where the Linux
    // layer flags the entry.
    const int polled = Sockets::WSAPoll(&stale, 1, 0);
    if (polled == Sockets::SOCKET_ERROR)
        EXPECT_EQ(Sockets::WSAGetLastError(), Sockets::WSAENOTSOCK);
    else
        EXPECT_EQ(stale.revents, Sockets::POLLNVAL);
#else
    EXPECT_EQ(Sockets::WSAPoll(&stale, 1, 0), 1);
    EXPECT_EQ(stale.revents, Sockets::POLLNVAL);
#endif
    for (Sockets::SOCKET s : filler)
        Sockets::closesocket(s);
    pair.Close();
}

TEST(SocketLayer, OptionsSpeakTheHomePlatformsValues)
{
    Sockets::SOCKET s = NewSocket(Sockets::SOCK_STREAM);
    int on = 1;
    ASSERT_EQ(Sockets::setsockopt(s, Sockets::IPPROTO_TCP, Sockets::TCP_NODELAY, reinterpret_cast<char*>(&on), 4), 0);
    int value = 0;
    int length = sizeof(value);
    ASSERT_EQ(
        Sockets::getsockopt(s, Sockets::IPPROTO_TCP, Sockets::TCP_NODELAY, reinterpret_cast<char*>(&value), &length),
        0);
    EXPECT_NE(value, 0);
    length = sizeof(value);
    ASSERT_EQ(
        Sockets::getsockopt(s, Sockets::SOL_SOCKET, Sockets::SO_TYPE, reinterpret_cast<char*>(&value), &length), 0);
    EXPECT_EQ(value, Sockets::SOCK_STREAM);
    EXPECT_EQ(
        Sockets::setsockopt(s, Sockets::SOL_SOCKET, 0x7777, reinterpret_cast<char*>(&on), 4), Sockets::SOCKET_ERROR);
    EXPECT_EQ(Sockets::WSAGetLastError(), Sockets::WSAENOPROTOOPT);
    Sockets::closesocket(s);
    EXPECT_EQ(Sockets::closesocket(s), Sockets::SOCKET_ERROR);
    EXPECT_EQ(Sockets::WSAGetLastError(), Sockets::WSAENOTSOCK);
}

TEST(SocketLayer, AddressTextConversions)
{
    struct Case {
        const char* text;
        unsigned long value;
    } cases[] = {
        { "127.0.0.1", Sockets::htonl(0x7F000001u) },
        { "0.0.0.0", 0 },
        { "255.255.255.255", Sockets::INADDR_NONE },
        { "not-an-address", Sockets::INADDR_NONE },
        { nullptr, Sockets::INADDR_NONE },
    };
    for (const Case& c : cases)
        EXPECT_EQ(Sockets::inet_addr(c.text), c.value) << (c.text ? c.text : "null");
    Sockets::in_addr address {};
    address.s_addr = Sockets::htonl(0xC0A80001u);
    EXPECT_STREQ(Sockets::inet_ntoa(address), "192.168.0.1");
}

// A datagram sent, the size of the receive posted for it, and what that receive reads.
struct DatagramCase {
    std::size_t size;
    const char* message;
    const char* received;
};

// Binds `s` to a free loopback port.
bool BindToLoopback(Sockets::SOCKET s)
{
    auto any = LoopbackAddress(0);
    return Sockets::bind(s, reinterpret_cast<Sockets::sockaddr*>(&any), sizeof(any)) == 0;
}

// Posts `op` as a receive of one datagram on `s`, its sender to `from`; the call's result.
int PostRecvFrom(Sockets::SOCKET s, TestOperation& op, Sockets::sockaddr_in& from, int& fromLength)
{
    fromLength = sizeof(from);
    Sockets::WSABUF buffer { static_cast<Sockets::ULONG>(op.buffer.size()), op.buffer.data() };
    Sockets::DWORD flags = 0;
    return Sockets::WSARecvFrom(s, &buffer, 1, nullptr, &flags, reinterpret_cast<Sockets::sockaddr*>(&from),
        &fromLength, &op.overlapped, nullptr);
}

TEST_F(EngineTest, DatagramsArriveWithTheirSendersAndTruncationIsReported)
{
    // Receives posted before the datagrams arrive take them in posting order, several
    // at a time when they arrive together; a buffer too small gets the datagram's
    // start and WSAEMSGSIZE.
    const DatagramCase cases[] = {
        { 64, "first datagram", "first datagram" },
        { 4, "second datagram", "seco" },
        { 64, "third", "third" },
        { 5, "fourth", "fourt" },
        { 6, "fifth!", "fifth!" },
        { 64, "", "" },
        { 64, "seventh datagram", "seventh datagram" },
    };
    constexpr std::size_t Count = sizeof(cases) / sizeof(cases[0]);
    Sockets::SOCKET receiver = NewSocket(Sockets::SOCK_DGRAM);
    Sockets::SOCKET sender = NewSocket(Sockets::SOCK_DGRAM);
    ASSERT_TRUE(BindToLoopback(receiver));
    ASSERT_TRUE(BindToLoopback(sender));
    ASSERT_TRUE(Bind(receiver));
    ASSERT_TRUE(Bind(sender));

    Signal done;
    std::vector<std::unique_ptr<TestOperation>> receives;
    Sockets::sockaddr_in from[Count] {};
    int fromLength[Count];
    for (std::size_t i = 0; i < Count; ++i) {
        receives.push_back(MakeOperation(cases[i].size, &done, static_cast<int>(i)));
        const int result = PostRecvFrom(receiver, *receives[i], from[i], fromLength[i]);
        ASSERT_TRUE(result == 0 || Sockets::WSAGetLastError() == Sockets::WSA_IO_PENDING);
    }

    auto to = LoopbackAddress(LocalPort(receiver));
    std::vector<std::unique_ptr<TestOperation>> sends;
    for (const DatagramCase& c : cases) {
        sends.push_back(MakeOperation(0, &done));
        sends.back()->buffer.assign(c.message, c.message + std::strlen(c.message));
        Sockets::WSABUF buffer { static_cast<Sockets::ULONG>(sends.back()->buffer.size()),
            sends.back()->buffer.data() };
        const int result = Sockets::WSASendTo(sender, &buffer, 1, nullptr, 0, reinterpret_cast<Sockets::sockaddr*>(&to),
            sizeof(to), &sends.back()->overlapped, nullptr);
        ASSERT_TRUE(result == 0 || Sockets::WSAGetLastError() == Sockets::WSA_IO_PENDING);
    }
    ASSERT_TRUE(done.WaitFor(2 * Count));
    for (std::size_t i = 0; i < Count; ++i) {
        const TestOperation& op = *receives[i];
        const bool cut = std::strlen(cases[i].message) > cases[i].size;
        EXPECT_EQ(op.completions.load(), 1) << i;
        EXPECT_EQ(std::string(op.buffer.data(), op.bytes.load()), cases[i].received) << i;
        EXPECT_EQ(op.status.load(), cut ? static_cast<unsigned int>(Sockets::WSAEMSGSIZE) : 0u) << i;
        EXPECT_EQ(Sockets::ntohs(from[i].sin_port), LocalPort(sender)) << i;
        EXPECT_EQ(from[i].sin_addr.s_addr, Sockets::htonl(Sockets::INADDR_LOOPBACK)) << i;
        EXPECT_EQ(fromLength[i], 16) << i;
    }
    Sockets::closesocket(receiver);
    Sockets::closesocket(sender);
}

TEST_F(EngineTest, AReceivePostedOnAWaitingDatagramIsMadeAndCompletesOnce)
{
    // The datagram is there before the receive, so the receive finishes inside its
    // post. One cut to its buffer is still a receive made, not a refusal: its one
    // completion brings the datagram's start and WSAEMSGSIZE, and nothing else comes
    // for it, not even when the pool goes.
    const DatagramCase cases[] = {
        { 64, "a whole datagram", "a whole datagram" },
        { 4, "a datagram cut short", "a da" },
        { 5, "another cut", "anoth" },
        { 11, "exactly fit", "exactly fit" },
    };
    Sockets::SOCKET receiver = NewSocket(Sockets::SOCK_DGRAM);
    Sockets::SOCKET sender = NewSocket(Sockets::SOCK_DGRAM);
    ASSERT_TRUE(BindToLoopback(receiver));
    ASSERT_TRUE(BindToLoopback(sender));
    ASSERT_TRUE(Bind(receiver));
    auto to = LoopbackAddress(LocalPort(receiver));

    Signal done;
    std::vector<std::unique_ptr<TestOperation>> receives;
    for (const DatagramCase& c : cases) {
        const int length = static_cast<int>(std::strlen(c.message));
        ASSERT_EQ(Sockets::sendto(sender, c.message, length, 0, reinterpret_cast<Sockets::sockaddr*>(&to), sizeof(to)),
            length);
        Sockets::WSAPOLLFD waiting { receiver, Sockets::POLLIN, 0 };
        ASSERT_EQ(Sockets::WSAPoll(&waiting, 1, static_cast<int>(Limit().count())), 1) << c.message;

        receives.push_back(MakeOperation(c.size, &done));
        TestOperation& op = *receives.back();
        Sockets::sockaddr_in from {};
        int fromLength = 0;
        const int result = PostRecvFrom(receiver, op, from, fromLength);
        ASSERT_TRUE(result == 0 || Sockets::WSAGetLastError() == Sockets::WSA_IO_PENDING)
            << c.message << ": " << Sockets::WSAGetLastError();
        ASSERT_TRUE(done.WaitFor(static_cast<int>(receives.size()))) << c.message;
        const bool cut = std::strlen(c.message) > c.size;
        EXPECT_EQ(std::string(op.buffer.data(), op.bytes.load()), c.received);
        EXPECT_EQ(op.status.load(), cut ? static_cast<unsigned int>(Sockets::WSAEMSGSIZE) : 0u) << c.message;
        EXPECT_EQ(Sockets::ntohs(from.sin_port), LocalPort(sender)) << c.message;
    }
    Sockets::closesocket(receiver);
    Sockets::closesocket(sender);
    ThreadPool::DestroyHandle(pool);
    pool = nullptr;
    for (std::size_t i = 0; i < receives.size(); ++i)
        EXPECT_EQ(receives[i]->completions.load(), 1) << cases[i].message;
}

} // namespace
} // namespace Halvrin::Testing

namespace Halvrin::Testing {
namespace {

TEST_F(EngineTest, ADatagramTooLargeToSendFailsAtOnceWithoutACompletion)
{
#if defined(_WIN32)
    // Winsock binds only sockets made for overlapped use to a completion port.
    const Sockets::DWORD flags = Sockets::WSA_FLAG_OVERLAPPED;
#else
    // Every socket of the Linux layer takes overlapped operations, with or without the flag.
    const Sockets::DWORD flags = 0;
#endif
    Sockets::SOCKET sender = Sockets::WSASocketW(Sockets::AF_INET, Sockets::SOCK_DGRAM, 0, nullptr, 0, flags);
    auto any = LoopbackAddress(0);
    ASSERT_EQ(Sockets::bind(sender, reinterpret_cast<Sockets::sockaddr*>(&any), sizeof(any)), 0);
    ASSERT_TRUE(Bind(sender));
    Signal done;
    auto send = MakeOperation(70000, &done);
    auto to = LoopbackAddress(LocalPort(sender));
    Sockets::WSABUF buffer { static_cast<Sockets::ULONG>(send->buffer.size()), send->buffer.data() };
    EXPECT_EQ(Sockets::WSASendTo(sender, &buffer, 1, nullptr, 0, reinterpret_cast<Sockets::sockaddr*>(&to), sizeof(to),
                  &send->overlapped, nullptr),
        Sockets::SOCKET_ERROR);
    EXPECT_EQ(Sockets::WSAGetLastError(), Sockets::WSAEMSGSIZE);
    Sockets::closesocket(sender);
    ThreadPool::DestroyHandle(pool);
    pool = nullptr;
    EXPECT_EQ(send->completions.load(), 0);
}

} // namespace
} // namespace Halvrin::Testing
