// The listening port of an acceptor binding read back, through the shared library: a
// binding on port 0 accepts on the port it reads back, a new one at each Start, and
// each state of a binding gives its own code.
#include <atomic>
#include <functional>

#include <gtest/gtest.h>

#include "FreePort.h"
#include "Network/Acceptor.h"
#include "Network/AcceptorExtensions.h"
#include "Network/Endpoint.h"
#include "Network/Link.h"
#include "Platform/Sockets.h"
#include "System/Diagnostics.h"
#include "System/ThreadPool.h"
#include "TestSupport.h"

namespace Halvrin::Network {
namespace {

namespace Diagnostics = System::Diagnostics;
namespace Sockets = Platform::Sockets;
namespace ThreadPool = System::Threading::ThreadPool;
using Testing::Signal;

// What the acceptor reported: how many links it accepted and the local port of the
// last one. Links are accepted on several pool threads at once.
struct Accepted {
    Signal links;
    std::atomic<unsigned short> localPort { 0 };
};

void OnAccepted(Acceptor::_Handle*, Link::_Handle* link, void* data)
{
    auto* accepted = static_cast<Accepted*>(data);
    unsigned short port = 0;
    Endpoint::GetPort(Link::GetLocalEndpoint(link), &port);
    accepted->localPort = port;
    accepted->links.Notify();
}

void Ignore(Acceptor::_Handle*, Link::_Handle*, void*) { }

// A blocking client socket, connected to 127.0.0.1 and `port`, closed when it goes.
class Client {
public:
    explicit Client(unsigned short port)
        : socket_(Sockets::WSASocketW(Sockets::AF_INET, Sockets::SOCK_STREAM, 0, nullptr, 0, 0))
    {
        Sockets::sockaddr_in address {};
        address.sin_family = Sockets::AF_INET;
        address.sin_port = Sockets::htons(port);
        address.sin_addr.s_addr = Sockets::htonl(Sockets::INADDR_LOOPBACK);
        connected_ = socket_ != Sockets::INVALID_SOCKET
            && Sockets::connect(socket_, reinterpret_cast<const Sockets::sockaddr*>(&address), sizeof(address)) == 0;
    }
    ~Client()
    {
        if (socket_ != Sockets::INVALID_SOCKET)
            Sockets::closesocket(socket_);
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool Connected() const { return connected_; }

private:
    Sockets::SOCKET socket_;
    bool connected_ = false;
};

class AcceptorListeningPort : public testing::Test {
protected:
    void SetUp() override
    {
        pool_ = ThreadPool::CreateHandle(2);
        ASSERT_NE(pool_, nullptr);
        acceptor_ = Acceptor::CreateHandle(pool_, nullptr);
        ASSERT_NE(acceptor_, nullptr);
        ASSERT_TRUE(Acceptor::SetOnAccepted(acceptor_, &OnAccepted, &accepted_));
        ASSERT_TRUE(Acceptor::SetOnReceived(acceptor_, &Ignore, nullptr));
        ASSERT_TRUE(Acceptor::SetOnClosed(acceptor_, &Ignore, nullptr));
    }
    void TearDown() override
    {
        Acceptor::DestroyHandle(acceptor_);
        ThreadPool::DestroyHandle(pool_);
    }

    ThreadPool::_Handle* pool_ = nullptr;
    Acceptor::_Handle* acceptor_ = nullptr;
    Accepted accepted_;
};

TEST_F(AcceptorListeningPort, ABindingOnPortZeroAcceptsOnThePortReadBack)
{
    ASSERT_TRUE(Acceptor::AddBinding(acceptor_, "127.0.0.1", 0, false));
    ASSERT_TRUE(Acceptor::Start(acceptor_));
    const unsigned short port = Acceptor::GetListeningPort(acceptor_, "127.0.0.1", 0);
    EXPECT_EQ(Diagnostics::GetLastError(), ErrorCode::Success);
    ASSERT_NE(port, 0);

    const Client client(port);
    ASSERT_TRUE(client.Connected());
    ASSERT_TRUE(accepted_.links.WaitFor(1));
    EXPECT_EQ(accepted_.localPort.load(), port) << "the accepted link is on the port read back";
}

// Each Start listens on a new socket, so a port-0 binding is on the port of its last
// Start, and a client of that port is accepted.
TEST_F(AcceptorListeningPort, EachStartListensOnThePortReadBackThen)
{
    ASSERT_TRUE(Acceptor::AddBinding(acceptor_, "127.0.0.1", 0, false));
    for (int start = 1; start <= 3; ++start) {
        SCOPED_TRACE(start);
        ASSERT_TRUE(Acceptor::Start(acceptor_));
        const unsigned short port = Acceptor::GetListeningPort(acceptor_, "127.0.0.1", 0);
        ASSERT_NE(port, 0);
        const Client client(port);
        ASSERT_TRUE(client.Connected());
        ASSERT_TRUE(accepted_.links.WaitFor(start));
        EXPECT_EQ(accepted_.localPort.load(), port);
    }
}

// Two port-0 bindings get a port each, told apart by their address text; a null or
// empty address is 0.0.0.0, as for the other binding functions.
TEST_F(AcceptorListeningPort, EveryBindingHasItsOwnPort)
{
    ASSERT_TRUE(Acceptor::AddBinding(acceptor_, "127.0.0.1", 0, false));
    ASSERT_TRUE(Acceptor::AddBinding(acceptor_, nullptr, 0, false));
    ASSERT_TRUE(Acceptor::Start(acceptor_));
    const unsigned short loopback = Acceptor::GetListeningPort(acceptor_, "127.0.0.1", 0);
    const unsigned short any = Acceptor::GetListeningPort(acceptor_, "0.0.0.0", 0);
    ASSERT_NE(loopback, 0);
    ASSERT_NE(any, 0);
    EXPECT_NE(loopback, any);
    EXPECT_EQ(Acceptor::GetListeningPort(acceptor_, nullptr, 0), any);
    EXPECT_EQ(Acceptor::GetListeningPort(acceptor_, "", 0), any);

    const Client toLoopback(loopback);
    const Client toAny(any);
    ASSERT_TRUE(toLoopback.Connected());
    ASSERT_TRUE(toAny.Connected());
    EXPECT_TRUE(accepted_.links.WaitFor(2));
}

// A fixed port is known before anything listens, so this case takes one that was
// free a moment ago: what it checks is that the given port is what reads back.
TEST_F(AcceptorListeningPort, ABindingOnAFixedPortReadsThatPortBack)
{
    const unsigned short port = Testing::FreeLoopbackPort();
    ASSERT_NE(port, 0);
    ASSERT_TRUE(Acceptor::AddBinding(acceptor_, "127.0.0.1", port, true));
    ASSERT_TRUE(Acceptor::Start(acceptor_));
    EXPECT_EQ(Acceptor::GetListeningPort(acceptor_, "127.0.0.1", port), port);
    EXPECT_EQ(Diagnostics::GetLastError(), ErrorCode::Success);
}

// Each step on one acceptor, in order, with whether it must find a port and the code.
TEST_F(AcceptorListeningPort, EachStateOfABindingGivesItsCode)
{
    const auto port = [this](const char* address) { return Acceptor::GetListeningPort(acceptor_, address, 0); };
    const struct {
        const char* name;
        std::function<bool()> call;
        unsigned int code;
    } steps[] = {
        { "no such binding", [&] { return port("127.0.0.1") == 0; }, ErrorCode::NotFound },
        { "add", [&] { return Acceptor::AddBinding(acceptor_, "127.0.0.1", 0, false); }, ErrorCode::Success },
        { "added, not started", [&] { return port("127.0.0.1") == 0; }, ErrorCode::NotStarted },
        { "another address text is another binding", [&] { return port("127.000.000.001") == 0; },
            ErrorCode::NotFound },
        { "start", [&] { return Acceptor::Start(acceptor_); }, ErrorCode::Success },
        { "listening", [&] { return port("127.0.0.1") != 0; }, ErrorCode::Success },
        { "stop", [&] { return Acceptor::Stop(acceptor_); }, ErrorCode::Success },
        { "stopped", [&] { return port("127.0.0.1") == 0; }, ErrorCode::NotStarted },
        { "started again", [&] { return Acceptor::Start(acceptor_) && port("127.0.0.1") != 0; }, ErrorCode::Success },
        { "removed while listening", [&] { return Acceptor::RemoveBinding(acceptor_, "127.0.0.1", 0); },
            ErrorCode::Success },
        { "removed", [&] { return port("127.0.0.1") == 0; }, ErrorCode::NotFound },
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        Diagnostics::SetLastError(ErrorCode::Unexpected);
        EXPECT_TRUE(step.call());
        EXPECT_EQ(Diagnostics::GetLastError(), step.code);
    }
}

// A Start that fails on one binding leaves none listening, and none reads a port.
TEST_F(AcceptorListeningPort, AFailedStartLeavesNoPortToReadBack)
{
    ASSERT_TRUE(Acceptor::AddBinding(acceptor_, "127.0.0.1", 0, false));
    ASSERT_TRUE(Acceptor::Start(acceptor_));
    const unsigned short taken = Acceptor::GetListeningPort(acceptor_, "127.0.0.1", 0);
    ASSERT_NE(taken, 0);

    Acceptor::_Handle* second = Acceptor::CreateHandle(pool_, nullptr);
    ASSERT_NE(second, nullptr);
    ASSERT_TRUE(Acceptor::SetOnAccepted(second, &Ignore, nullptr));
    ASSERT_TRUE(Acceptor::SetOnReceived(second, &Ignore, nullptr));
    ASSERT_TRUE(Acceptor::SetOnClosed(second, &Ignore, nullptr));
    ASSERT_TRUE(Acceptor::AddBinding(second, "127.0.0.1", 0, false));
    ASSERT_TRUE(Acceptor::AddBinding(second, "127.0.0.1", taken, false));
    EXPECT_FALSE(Acceptor::Start(second));
    EXPECT_EQ(Diagnostics::GetLastError(), ErrorCode::BindFailed);
    EXPECT_EQ(Acceptor::GetListeningPort(second, "127.0.0.1", 0), 0);
    EXPECT_EQ(Diagnostics::GetLastError(), ErrorCode::NotStarted);
    EXPECT_EQ(Acceptor::GetListeningPort(second, "127.0.0.1", taken), 0);
    EXPECT_EQ(Diagnostics::GetLastError(), ErrorCode::NotStarted);
    Acceptor::DestroyHandle(second);
}

} // namespace
} // namespace Halvrin::Network
