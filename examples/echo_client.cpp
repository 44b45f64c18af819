// An echo client: sends a message to an echo server and checks that it comes back.
//
//   echo_client HOST PORT [MESSAGE]
//
// HOST is a dotted IPv4 address. Prints the echo and exits 0 when every byte came back
// as it was sent; exits 1 when the connection fails, the server closes early, or the
// echo differs or does not come within ten seconds.
//
// The shape of a client: a connector whose callbacks hand the link to the program, a
// reference of the program's own for as long as it uses the link, and a Close that the
// program waits out before it lets go of the link, the connector and the pool.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "ExampleSupport.h"
#include "Network/Connector.h"
#include "Network/Link.h"
#include "System/Stream.h"
#include "System/ThreadPool.h"

namespace Network = Halvrin::Network;
namespace Stream = Halvrin::System::Stream;
namespace ThreadPool = Halvrin::System::Threading::ThreadPool;

namespace {

constexpr unsigned int ReceiveSize = 64 * 1024;
constexpr int ConnectTimeoutMs = 5000;
constexpr std::chrono::seconds EchoTimeout(10);

// What the connector's callbacks tell the main thread.
struct Session {
    std::mutex lock;
    std::condition_variable changed;
    Network::Link::_Handle* link = nullptr; // with a reference of our own
    std::string received;
    bool closed = false;

    template <typename Condition> bool WaitFor(Condition condition, std::chrono::seconds limit)
    {
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_for(guard, limit, condition);
    }
};

void Connected(Network::Connector::_Handle*, Network::Link::_Handle* link, void* userData)
{
    auto* session = static_cast<Session*>(userData);
    // The connector keeps the link only until Disconnected has returned; main uses it
    // after that, so it takes a reference.
    Network::Link::AddRef(link);
    Network::Link::Recv(link, ReceiveSize);
    std::lock_guard<std::mutex> guard(session->lock);
    session->link = link;
    session->changed.notify_all();
}

void Received(Network::Connector::_Handle*, Network::Link::_Handle* link, void* userData)
{
    auto* session = static_cast<Session*>(userData);
    std::vector<char> bytes;
    Stream::_Handle* stream = Network::Link::LockReadStream(link);
    bytes.resize(Stream::GetSize(stream));
    Stream::Read(stream, bytes.data(), static_cast<unsigned int>(bytes.size()));
    Network::Link::UnlockReadStream(link);
    Network::Link::Recv(link, ReceiveSize);

    std::lock_guard<std::mutex> guard(session->lock);
    session->received.append(bytes.data(), bytes.size());
    session->changed.notify_all();
}

void Disconnected(Network::Connector::_Handle*, Network::Link::_Handle*, void* userData)
{
    auto* session = static_cast<Session*>(userData);
    std::lock_guard<std::mutex> guard(session->lock);
    session->closed = true;
    session->changed.notify_all();
}

} // namespace

int main(int argc, char** argv)
{
    unsigned long port = 0;
    if (argc < 3 || argc > 4 || !Example::ParseNumber(argv[2], 65535, &port) || port == 0) {
        std::fprintf(stderr, "usage: echo_client HOST PORT [MESSAGE]\n");
        return 2;
    }
    const char* host = argv[1];
    const std::string message = argc == 4 ? argv[3] : "hello, echo";
    if (message.empty()) {
        std::fprintf(stderr, "echo_client: the message must not be empty\n");
        return 2;
    }

    ThreadPool::_Handle* pool = ThreadPool::CreateHandle(2);
    if (pool == nullptr) {
        std::fprintf(stderr, "echo_client: no thread pool\n");
        return 1;
    }
    Session session;
    Network::Connector::_Handle* connector = Network::Connector::CreateHandle(pool, nullptr);
    Network::Connector::SetOnConnected(connector, Connected, &session);
    Network::Connector::SetOnReceived(connector, Received, &session);
    Network::Connector::SetOnDisconnected(connector, Disconnected, &session);

    bool ok = Network::Connector::Connect(connector, host, static_cast<unsigned short>(port), ConnectTimeoutMs);
    if (!ok)
        std::fprintf(stderr, "echo_client: cannot connect to %s:%lu: %s\n", host, port, Example::LastErrorName());

    // Connected may run before Connect returns or a little after. No library function
    // is called with the session's lock held: the callbacks take that lock.
    if (ok && session.WaitFor([&] { return session.link != nullptr; }, EchoTimeout)) {
        Network::Link::Send(session.link, message.data(), static_cast<unsigned int>(message.size()));
        session.WaitFor([&] { return session.received.size() >= message.size() || session.closed; }, EchoTimeout);
        std::unique_lock<std::mutex> guard(session.lock);
        ok = session.received == message;
        if (ok)
            std::printf("echo: %s\n", session.received.c_str());
        else if (session.closed)
            std::fprintf(stderr, "echo_client: the server closed the link after %zu of %zu bytes\n",
                session.received.size(), message.size());
        else
            std::fprintf(stderr, "echo_client: the echo differs from the message (%zu of %zu bytes came back)\n",
                session.received.size(), message.size());
        guard.unlock();

        // Close, wait for Disconnected, then give the reference back.
        Network::Link::Close(session.link);
        session.WaitFor([&] { return session.closed; }, EchoTimeout);
        Network::Link::Release(session.link);
        session.link = nullptr;
    } else if (ok) {
        std::fprintf(stderr, "echo_client: the connection was never reported\n");
        ok = false;
    }

    // Closes whatever is still open and waits for its callbacks; then the pool.
    Network::Connector::DestroyHandle(connector);
    // A link reported only after we stopped waiting for it still holds our reference.
    if (session.link != nullptr)
        Network::Link::Release(session.link);
    ThreadPool::DestroyHandle(pool);
    return ok ? 0 : 1;
}
