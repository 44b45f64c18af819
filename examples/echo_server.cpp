// An echo server: whatever a client sends comes back to it.
//
//   echo_server [PORT] [--seconds N]
//
// Listens on 127.0.0.1:PORT (with no PORT or 0, on a free port) and prints the port.
// Serves until Ctrl-C or SIGTERM (a console's Ctrl-C, Ctrl-Break or close on Windows),
// or for at most N seconds, then closes every link and exits 0. Started in the
// background or with its standard input at its end, it keeps serving.
//
// The shape of a server: a thread pool, an acceptor on it with its three callbacks, one
// receive kept posted on every link, and a shutdown in the reverse order of creation.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <vector>

#include "ExampleSupport.h"
#include "Network/Acceptor.h"
#include "Network/Endpoint.h"
#include "Network/Link.h"
#include "System/Stream.h"
#include "System/ThreadPool.h"
#include "support/StopRequest.h"

namespace Network = Halvrin::Network;
namespace Stream = Halvrin::System::Stream;
namespace ThreadPool = Halvrin::System::Threading::ThreadPool;

namespace {

constexpr unsigned int ReceiveSize = 64 * 1024;

// What the callbacks count; they run on pool threads, several at once.
struct Statistics {
    std::atomic<unsigned long> links { 0 };
    std::atomic<unsigned long long> bytes { 0 };
};

void PrintPeer(Network::Link::_Handle* link, const char* what)
{
    char address[16] = {};
    unsigned short port = 0;
    Network::Endpoint::_Handle* remote = Network::Link::GetRemoteEndpoint(link);
    Network::Endpoint::GetIPAddress(remote, address, sizeof(address));
    Network::Endpoint::GetPort(remote, &port);
    std::printf("%s:%u %s\n", address, port, what);
}

void Accepted(Network::Acceptor::_Handle*, Network::Link::_Handle* link, void* userData)
{
    static_cast<Statistics*>(userData)->links++;
    PrintPeer(link, "connected");
    // Nothing is received until it is asked for.
    Network::Link::Recv(link, ReceiveSize);
}

void Received(Network::Acceptor::_Handle*, Network::Link::_Handle* link, void* userData)
{
    // Take everything the read stream holds; the lock keeps the link's next delivery
    // out while the stream is read.
    std::vector<char> bytes;
    Stream::_Handle* stream = Network::Link::LockReadStream(link);
    bytes.resize(Stream::GetSize(stream));
    Stream::Read(stream, bytes.data(), static_cast<unsigned int>(bytes.size()));
    Network::Link::UnlockReadStream(link);

    if (!bytes.empty()) {
        Network::Link::Send(link, bytes.data(), static_cast<unsigned int>(bytes.size()));
        static_cast<Statistics*>(userData)->bytes += bytes.size();
    }
    // Ask for more. On a link that is closing this fails, and Closed follows.
    Network::Link::Recv(link, ReceiveSize);
}

void Closed(Network::Acceptor::_Handle*, Network::Link::_Handle* link, void*)
{
    PrintPeer(link, "left");
}

int Usage()
{
    std::fprintf(stderr, "usage: echo_server [PORT] [--seconds N]\n");
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    // Before the pool makes its threads, which inherit what is watched.
    Example::WatchForStopRequest();
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    unsigned long port = 0;
    unsigned long seconds = 0;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--seconds") == 0) {
            if (++i == argc || !Example::ParseNumber(argv[i], 24 * 3600, &seconds) || seconds == 0)
                return Usage();
        } else if (i != 1 || !Example::ParseNumber(argv[i], 65535, &port)) {
            return Usage();
        }
    }
    if (port == 0 && (port = Example::FreePort(Example::Sockets::SOCK_STREAM)) == 0) {
        std::fprintf(stderr, "echo_server: no free port found\n");
        return 1;
    }

    // Create the pool first; everything made on it is destroyed before it.
    ThreadPool::_Handle* pool = ThreadPool::CreateHandle(0);
    if (pool == nullptr) {
        std::fprintf(stderr, "echo_server: no thread pool\n");
        return 1;
    }
    Statistics statistics;
    Network::Acceptor::_Handle* acceptor = Network::Acceptor::CreateHandle(pool, nullptr);
    Network::Acceptor::SetOnAccepted(acceptor, Accepted, &statistics);
    Network::Acceptor::SetOnReceived(acceptor, Received, &statistics);
    Network::Acceptor::SetOnClosed(acceptor, Closed, &statistics);
    Network::Acceptor::AddBinding(acceptor, "127.0.0.1", static_cast<unsigned short>(port), true);
    if (!Network::Acceptor::Start(acceptor)) {
        std::fprintf(stderr, "echo_server: cannot listen on 127.0.0.1:%lu: %s\n", port, Example::LastErrorName());
        Network::Acceptor::DestroyHandle(acceptor);
        ThreadPool::DestroyHandle(pool);
        return 1;
    }
    std::printf("echo server listening on 127.0.0.1:%lu\n", port);

    std::printf("%s; shutting down\n", Example::Describe(Example::WaitForStop(seconds)));

    // Closes every link, waits until each has been reported closed and no callback
    // runs any more; only then may the statistics and the pool go.
    Network::Acceptor::DestroyHandle(acceptor);
    ThreadPool::DestroyHandle(pool);
    std::printf("served %lu links, echoed %llu bytes\n", statistics.links.load(), statistics.bytes.load());
    return 0;
}
