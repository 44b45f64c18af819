// An acceptor's callbacks may call Start and the binding functions, also the OnClosed
// callbacks that DestroyHandle itself brings about. Such a Start must not leave a
// listening thread behind: a connection it accepted would become a link of an
// acceptor that is gone.
#include <gtest/gtest.h>

#include <atomic>

#include "LoopbackAddress.h"
#include "Network/Acceptor.h"
#include "Network/Link.h"
#include "Platform/Sockets.h"
#include "PortZero.h"
#include "System/Diagnostics.h"
#include "System/ThreadPool.h"
#include "TestSupport.h"

namespace Halvrin::Testing::Races {
namespace {

namespace Net = ::Halvrin::Network;
namespace Acceptor = Net::Acceptor;
namespace ErrorCode = Net::ErrorCode;
namespace Diagnostics = ::Halvrin::System::Diagnostics;
namespace ThreadPool = ::Halvrin::System::Threading::ThreadPool;
namespace Sockets = ::Halvrin::Platform::Sockets;

// A plain blocking client connection; INVALID_SOCKET when refused.
Sockets::SOCKET ConnectPlain(unsigned short port)
{
    Sockets::SOCKET client = Sockets::WSASocketW(Sockets::AF_INET, Sockets::SOCK_STREAM, 0, nullptr, 0, 0);
    const Sockets::sockaddr_in address = LoopbackAddress(port);
    if (Sockets::connect(client, reinterpret_cast<const Sockets::sockaddr*>(&address), sizeof(address)) != 0) {
        Sockets::closesocket(client);
        return Sockets::INVALID_SOCKET;
    }
    return client;
}

struct Teardown {
    unsigned short port = 0;
    std::atomic<bool> destroying { false };
    std::atomic<int> accepted { 0 };
    std::atomic<int> acceptedWhileDestroying { 0 };
    // What the Start made from OnClosed during DestroyHandle answered.
    std::atomic<int> restarts { 0 };
    std::atomic<bool> restartListened { false };
    std::atomic<unsigned int> restartError { 0 };
    Sockets::SOCKET lateClient = Sockets::INVALID_SOCKET;
    Signal acceptedSignal;
};

void OnAccepted(Acceptor::_Handle*, Net::Link::_Handle*, void* data)
{
    auto* teardown = static_cast<Teardown*>(data);
    teardown->accepted.fetch_add(1);
    if (teardown->destroying.load())
        teardown->acceptedWhileDestroying.fetch_add(1);
    teardown->acceptedSignal.Notify();
}

void OnReceived(Acceptor::_Handle*, Net::Link::_Handle*, void*) { }

// Runs inside DestroyHandle, which has cleared the bindings already: the binding comes
// back and the acceptor is started again, as a callback may do at any other time.
void OnClosed(Acceptor::_Handle* acceptor, Net::Link::_Handle*, void* data)
{
    auto* teardown = static_cast<Teardown*>(data);
    if (!teardown->destroying.load() || teardown->restarts.fetch_add(1) != 0)
        return;
    Acceptor::AddBinding(acceptor, "127.0.0.1", teardown->port, true);
    const bool started = Acceptor::Start(acceptor);
    teardown->restartError = Diagnostics::GetLastError();
    teardown->restartListened = started;
    // A client that comes now reaches the listening socket, if there is one, before
    // the destruction can end it.
    teardown->lateClient = ConnectPlain(teardown->port);
}

TEST(AcceptorTeardown, AStartFromAClosedCallbackDuringDestructionLeavesNothingListening)
{
    ThreadPool::_Handle* pool = ThreadPool::CreateHandle(2);
    ASSERT_NE(pool, nullptr);
    for (int attempt = 0; attempt < 20; ++attempt) {
        SCOPED_TRACE("attempt " + std::to_string(attempt));
        Teardown teardown;
        Acceptor::_Handle* acceptor = Acceptor::CreateHandle(pool, nullptr);
        ASSERT_NE(acceptor, nullptr);
        void (*accepted)(Acceptor::_Handle*, Net::Link::_Handle*, void*) = &OnAccepted;
        void (*received)(Acceptor::_Handle*, Net::Link::_Handle*, void*) = &OnReceived;
        void (*closed)(Acceptor::_Handle*, Net::Link::_Handle*, void*) = &OnClosed;
        Acceptor::SetOnAccepted(acceptor, accepted, &teardown);
        Acceptor::SetOnReceived(acceptor, received, &teardown);
        Acceptor::SetOnClosed(acceptor, closed, &teardown);
        // On port 0; the restart during destruction binds the port read back here, so
        // that a late client finds whatever listens there.
        teardown.port = StartOnPortZero(acceptor, "127.0.0.1", true);
        ASSERT_NE(teardown.port, 0);

        // One link, so that DestroyHandle has an OnClosed to run.
        const Sockets::SOCKET client = ConnectPlain(teardown.port);
        ASSERT_NE(client, Sockets::INVALID_SOCKET);
        ASSERT_TRUE(teardown.acceptedSignal.WaitFor(1));

        teardown.destroying = true;
        Acceptor::DestroyHandle(acceptor);

        ASSERT_GE(teardown.restarts.load(), 1);
        EXPECT_FALSE(teardown.restartListened.load()) << "a Start during destruction listened";
        EXPECT_EQ(teardown.restartError.load(), ErrorCode::Failed);
        EXPECT_EQ(teardown.lateClient, Sockets::INVALID_SOCKET) << "a connection reached the destroyed acceptor";
        EXPECT_EQ(teardown.acceptedWhileDestroying.load(), 0);
        if (teardown.lateClient != Sockets::INVALID_SOCKET)
            Sockets::closesocket(teardown.lateClient);
        Sockets::closesocket(client);
        if (HasFailure())
            break;
    }
    ThreadPool::DestroyHandle(pool);
}

} // namespace
} // namespace Halvrin::Testing::Races
