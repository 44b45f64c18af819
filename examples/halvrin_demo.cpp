// The demonstration: what the library offers so far, end to end, with a line of
// output for each step. It builds endpoints and reads them back, wakes an
// interrupter, and runs an echo over loopback TCP through the thread pool's
// completion engine: overlapped receives and sends, completions on pool threads.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "Network/Endpoint.h"
#include "Network/Interrupter.h"
#include "Platform/Sockets.h"
#include "System/Diagnostics.h"
#include "System/ThreadPool.h"

namespace Network = Halvrin::Network;
namespace Sockets = Halvrin::Platform::Sockets;
namespace ThreadPool = Halvrin::System::Threading::ThreadPool;

namespace {

bool ShowEndpoint(const char* text, unsigned short port)
{
    Network::Endpoint::_Handle* endpoint = Network::Endpoint::CreateHandle(text, port, Network::IP::Version::IPv4);
    if (endpoint == nullptr) {
        std::printf("  could not create an endpoint (error %u)\n", Halvrin::System::Diagnostics::GetLastError());
        return false;
    }
    char address[16] = {};
    unsigned short readPort = 0;
    Network::Endpoint::GetIPAddress(endpoint, address, sizeof(address));
    Network::Endpoint::GetPort(endpoint, &readPort);
    std::printf("  endpoint from \"%s\", port %u -> %s:%u\n", text ? text : "(null)", port, address, readPort);
    Network::Endpoint::DestroyHandle(endpoint);
    return true;
}

// One side of the echo: an overlapped record whose OVERLAPPED comes first, so the
// completion finds it from the address the engine hands back.
struct Operation {
    Sockets::OVERLAPPED overlapped{};
    enum Kind { Receive, Send } kind = Receive;
    Sockets::SOCKET socket = Sockets::INVALID_SOCKET;
    char buffer[64] = {};
    Sockets::WSABUF descriptor{};
};

struct Echo {
    std::mutex lock;
    std::condition_variable changed;
    std::string received;
    int roundTrips = 0;
    std::atomic<int> completionsOnPool{0};
    ThreadPool::_Handle* pool = nullptr;
} echo;

bool Post(Operation& op, Operation::Kind kind, unsigned int length)
{
    op.overlapped = {};
    op.kind = kind;
    op.descriptor = {length, op.buffer};
    Sockets::DWORD flags = 0;
    const int result = kind == Operation::Receive
                           ? Sockets::WSARecv(op.socket, &op.descriptor, 1, nullptr, &flags, &op.overlapped, nullptr)
                           : Sockets::WSASend(op.socket, &op.descriptor, 1, nullptr, 0, &op.overlapped, nullptr);
    return result == 0 || Sockets::WSAGetLastError() == Sockets::WSA_IO_PENDING;
}

Operation serverSide;
Operation clientSide;

// Runs on a pool thread for every finished operation.
void Completed(unsigned int, unsigned int bytes, void* overlapped)
{
    auto* op = reinterpret_cast<Operation*>(overlapped);
    if (ThreadPool::IsPoolThread(echo.pool))
        echo.completionsOnPool.fetch_add(1);
    if (bytes == 0)
        return; // the peer went away
    if (op == &serverSide && op->kind == Operation::Receive) {
        Post(*op, Operation::Send, bytes); // echo what arrived
    } else if (op == &serverSide) {
        Post(*op, Operation::Receive, sizeof(op->buffer));
    } else if (op->kind == Operation::Receive) {
        std::lock_guard<std::mutex> guard(echo.lock);
        echo.received.assign(op->buffer, bytes);
        ++echo.roundTrips;
        echo.changed.notify_all();
    }
}

Sockets::sockaddr_in Loopback(unsigned short port)
{
    Sockets::sockaddr_in address{};
    address.sin_family = Sockets::AF_INET;
    address.sin_port = Sockets::htons(port);
    address.sin_addr.s_addr = Sockets::inet_addr("127.0.0.1");
    return address;
}

bool RunEcho()
{
    echo.pool = ThreadPool::CreateHandle(2);
    if (echo.pool == nullptr)
        return false;

    Sockets::SOCKET listener = Sockets::WSASocketW(Sockets::AF_INET, Sockets::SOCK_STREAM, 0, nullptr, 0, 0);
    auto address = Loopback(0);
    int length = sizeof(address);
    Sockets::bind(listener, reinterpret_cast<Sockets::sockaddr*>(&address), sizeof(address));
    Sockets::listen(listener, 8);
    Sockets::getsockname(listener, reinterpret_cast<Sockets::sockaddr*>(&address), &length);
    std::printf("  listening on 127.0.0.1:%u\n", Sockets::ntohs(address.sin_port));

    clientSide.socket = Sockets::WSASocketW(Sockets::AF_INET, Sockets::SOCK_STREAM, 0, nullptr, 0, 0);
    const bool connected =
        Sockets::connect(clientSide.socket, reinterpret_cast<Sockets::sockaddr*>(&address), sizeof(address)) == 0;
    serverSide.socket = Sockets::accept(listener, nullptr, nullptr);
    Sockets::closesocket(listener);
    if (!connected || serverSide.socket == Sockets::INVALID_SOCKET)
        return false;
    for (Sockets::SOCKET s : {clientSide.socket, serverSide.socket})
        ThreadPool::BindCompletionCallback(echo.pool, reinterpret_cast<void*>(s), Completed);

    Post(serverSide, Operation::Receive, sizeof(serverSide.buffer));
    const char* messages[] = {"hello", "through the completion engine", "bye"};
    // A record must outlive its operation: the sends' completions may come after the
    // echoes, so their records live until the pool is gone.
    static Operation sends[3];
    bool allEchoed = true;
    for (int i = 0; i < 3; ++i) {
        const char* message = messages[i];
        Operation& send = sends[i];
        send.socket = clientSide.socket;
        std::memcpy(send.buffer, message, std::strlen(message));
        Post(clientSide, Operation::Receive, sizeof(clientSide.buffer));
        {
            std::unique_lock<std::mutex> guard(echo.lock);
            const int before = echo.roundTrips;
            Post(send, Operation::Send, static_cast<unsigned int>(std::strlen(message)));
            const bool arrived = echo.changed.wait_for(guard, std::chrono::seconds(5),
                                                       [&] { return echo.roundTrips > before; });
            allEchoed = allEchoed && arrived && echo.received == message;
            std::printf("  sent \"%s\", echoed \"%s\"\n", message, arrived ? echo.received.c_str() : "(nothing)");
        }
    }
    // Closing completes the receives still posted, with 0 bytes, on the pool.
    Sockets::closesocket(clientSide.socket);
    Sockets::closesocket(serverSide.socket);
    ThreadPool::DestroyHandle(echo.pool);
    std::printf("  %d completions ran, all on pool threads\n", echo.completionsOnPool.load());
    return allEchoed;
}

} // namespace

int main()
{
    std::printf("Halvrin.Network demonstration\n\n1. Endpoints\n");
    bool ok = ShowEndpoint("127.0.0.1", 8080) && ShowEndpoint("", 80) && ShowEndpoint("not-an-address", 1);

    std::printf("\n2. Interrupter\n");
    Network::Interrupter::_Handle* interrupter = Network::Interrupter::CreateHandle();
    ok = ok && interrupter != nullptr;
    if (interrupter != nullptr) {
        Network::Interrupter::Set(interrupter);
        bool wasSet = false;
        // The byte travels over loopback; a reset drains it once it is there.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (Network::Interrupter::Reset(interrupter, &wasSet) && !wasSet &&
               std::chrono::steady_clock::now() < deadline) {
        }
        std::printf("  set, then reset: it had been set = %s\n", wasSet ? "yes" : "no");
        Network::Interrupter::Reset(interrupter, &wasSet);
        std::printf("  reset again: it had been set = %s\n", wasSet ? "yes" : "no");
        Network::Interrupter::DestroyHandle(interrupter);
    }

    std::printf("\n3. Echo through the thread pool's completion engine\n");
    ok = RunEcho() && ok;
    std::printf("\n%s\n", ok ? "Everything worked." : "Something failed; see above.");
    return ok ? 0 : 1;
}
