// The demonstration: an echo server and a client on loopback, both built on the
// library's exported interface. The client sends pseudo-random data through the
// server, checks every byte that comes back, and reports the throughput; then it
// measures round trips of small messages and shuts everything down cleanly.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <vector>

#include "Network/Acceptor.h"
#include "Network/AcceptorExtensions.h"
#include "Network/Connector.h"
#include "Network/Endpoint.h"
#include "Network/Link.h"
#include "System/Diagnostics.h"
#include "System/Stream.h"
#include "System/ThreadPool.h"

namespace Network = Halvrin::Network;
namespace Stream = Halvrin::System::Stream;
namespace ThreadPool = Halvrin::System::Threading::ThreadPool;

namespace {

constexpr unsigned int ReceiveSize = 64 * 1024;
constexpr std::size_t BulkBytes = 32u << 20;
constexpr std::size_t ChunkBytes = 16 * 1024;
constexpr int RoundTrips = 2000;

unsigned int LastError()
{
    return Halvrin::System::Diagnostics::GetLastError();
}

// The byte at `offset` of the data the client sends: a cheap pseudo-random sequence
// that the client can check again without keeping a copy.
unsigned char PatternAt(std::size_t offset)
{
    std::uint64_t x = offset * 0x9E3779B97F4A7C15ull;
    x ^= x >> 29;
    return static_cast<unsigned char>(x * 0xBF58476D1CE4E5B9ull >> 56);
}

// Takes everything waiting in a link's read stream.
std::vector<char> Drain(Network::Link::_Handle* link)
{
    std::vector<char> bytes;
    Stream::_Handle* stream = Network::Link::LockReadStream(link);
    if (stream != nullptr) {
        bytes.resize(Stream::GetSize(stream));
        Stream::Read(stream, bytes.data(), static_cast<unsigned int>(bytes.size()));
    }
    Network::Link::UnlockReadStream(link);
    return bytes;
}

// The server: echoes whatever each link receives.
void ServerAccepted(Network::Acceptor::_Handle*, Network::Link::_Handle* link, void*)
{
    Network::Link::Recv(link, ReceiveSize);
}

void ServerReceived(Network::Acceptor::_Handle*, Network::Link::_Handle* link, void*)
{
    std::vector<char> bytes = Drain(link);
    if (!bytes.empty())
        Network::Link::Send(link, bytes.data(), static_cast<unsigned int>(bytes.size()));
    Network::Link::Recv(link, ReceiveSize);
}

void ServerClosed(Network::Acceptor::_Handle*, Network::Link::_Handle*, void*) { }

// The client: checks what comes back against what it sent.
struct Client {
    std::mutex lock;
    std::condition_variable changed;
    Network::Link::_Handle* link = nullptr; // a reference of our own while we use it
    std::size_t checked = 0; // bytes echoed and checked so far
    std::size_t mismatches = 0;
    bool closed = false;
} client;

void ClientConnected(Network::Connector::_Handle*, Network::Link::_Handle* link, void*)
{
    Network::Link::AddRef(link);
    Network::Link::Recv(link, ReceiveSize);
    std::lock_guard<std::mutex> guard(client.lock);
    client.link = link;
    client.changed.notify_all();
}

void ClientReceived(Network::Connector::_Handle*, Network::Link::_Handle* link, void*)
{
    std::vector<char> bytes = Drain(link);
    Network::Link::Recv(link, ReceiveSize);
    std::lock_guard<std::mutex> guard(client.lock);
    for (char byte : bytes) {
        if (static_cast<unsigned char>(byte) != PatternAt(client.checked))
            ++client.mismatches;
        ++client.checked;
    }
    client.changed.notify_all();
}

void ClientDisconnected(Network::Connector::_Handle*, Network::Link::_Handle*, void*)
{
    std::lock_guard<std::mutex> guard(client.lock);
    client.closed = true;
    client.changed.notify_all();
}

bool WaitFor(const std::function<bool()>& condition, std::chrono::seconds limit = std::chrono::seconds(30))
{
    std::unique_lock<std::mutex> guard(client.lock);
    return client.changed.wait_for(guard, limit, condition);
}

// Sends `bytes` of the pattern starting at `offset`, in chunks.
void SendPattern(std::size_t offset, std::size_t bytes)
{
    std::vector<char> chunk(ChunkBytes);
    for (std::size_t sent = 0; sent < bytes; sent += chunk.size()) {
        const std::size_t size = std::min(chunk.size(), bytes - sent);
        for (std::size_t i = 0; i < size; ++i)
            chunk[i] = static_cast<char>(PatternAt(offset + sent + i));
        Network::Link::Send(client.link, chunk.data(), static_cast<unsigned int>(size));
    }
}

} // namespace

int main()
{
    std::printf("Halvrin.Network demonstration: an echo server and a client on loopback\n\n");
    ThreadPool::_Handle* pool = ThreadPool::CreateHandle(4);
    if (pool == nullptr) {
        std::printf("could not create the thread pool\n");
        return 1;
    }

    // The server, on a port the system picks, read back once it listens.
    Network::Acceptor::_Handle* acceptor = Network::Acceptor::CreateHandle(pool, nullptr);
    Network::Acceptor::SetOnAccepted(acceptor, ServerAccepted, nullptr);
    Network::Acceptor::SetOnReceived(acceptor, ServerReceived, nullptr);
    Network::Acceptor::SetOnClosed(acceptor, ServerClosed, nullptr);
    Network::Acceptor::AddBinding(acceptor, "127.0.0.1", 0, false);
    if (!Network::Acceptor::Start(acceptor)) {
        std::printf("the echo server could not start (error %u)\n", LastError());
        return 1;
    }
    const unsigned short port = Network::Acceptor::GetListeningPort(acceptor, "127.0.0.1", 0);
    std::printf("echo server listening on 127.0.0.1:%u\n", port);

    // The client.
    Network::Connector::_Handle* connector = Network::Connector::CreateHandle(pool, nullptr);
    Network::Connector::SetOnConnected(connector, ClientConnected, nullptr);
    Network::Connector::SetOnReceived(connector, ClientReceived, nullptr);
    Network::Connector::SetOnDisconnected(connector, ClientDisconnected, nullptr);
    if (!Network::Connector::Connect(connector, "127.0.0.1", port, 5000)) {
        std::printf("the client could not connect (error %u)\n", LastError());
        return 1;
    }
    bool ok = WaitFor([] { return client.link != nullptr; });
    char address[16] = {};
    unsigned short localPort = 0;
    Network::Endpoint::_Handle* local = Network::Link::GetLocalEndpoint(client.link);
    Network::Endpoint::GetIPAddress(local, address, sizeof(address));
    Network::Endpoint::GetPort(local, &localPort);
    std::printf("client connected from %s:%u\n\n", address, localPort);

    // Bulk: the whole pattern through the server and back, every byte checked.
    const auto bulkStart = std::chrono::steady_clock::now();
    SendPattern(0, BulkBytes);
    ok = WaitFor([] { return client.checked >= BulkBytes || client.closed; }) && ok;
    const double bulkSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - bulkStart).count();
    std::printf("bulk: %zu MiB sent and echoed in %.3f s: %.1f MiB/s each way, %zu bytes checked, %zu mismatched\n",
        BulkBytes >> 20, bulkSeconds, (BulkBytes >> 20) / bulkSeconds, client.checked, client.mismatches);

    // Round trips: one small message at a time.
    const auto tripStart = std::chrono::steady_clock::now();
    for (int i = 0; i < RoundTrips && ok; ++i) {
        const std::size_t offset = BulkBytes + static_cast<std::size_t>(i) * 64;
        SendPattern(offset, 64);
        ok = WaitFor([&] { return client.checked >= offset + 64 || client.closed; });
    }
    const double tripSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - tripStart).count();
    std::printf("round trips: %d of 64 bytes, %.1f us each on average\n", RoundTrips, tripSeconds * 1e6 / RoundTrips);

    // Shut down: close the link, then the client, the server and the pool.
    Network::Link::Close(client.link);
    ok = WaitFor([] { return client.closed; }) && ok;
    Network::Link::Release(client.link);
    Network::Connector::DestroyHandle(connector);
    Network::Acceptor::DestroyHandle(acceptor);
    ThreadPool::DestroyHandle(pool);

    ok = ok && client.mismatches == 0 && client.checked == BulkBytes + RoundTrips * 64;
    std::printf("\n%s\n", ok ? "Everything worked." : "Something failed; see above.");
    return ok ? 0 : 1;
}
