// The echo server on this library for the harness: the library echo server of
// bench/echo (an Acceptor and a DatagramLink) on a pool of --threads workers, on free
// ports of 127.0.0.1. --filters N puts a chain of N pass-through filters on every TCP
// link, to show what a chain costs.
#include "LibraryEchoServer.h"
#include "ServerProcess.h"

#include "System/ThreadPool.h"

#include <cstdio>

namespace {

namespace Pool = ::Halvrin::System::Threading::ThreadPool;

} // namespace

int main(int argc, char** argv)
{
    HarnessServer::PrepareProcess();
    const HarnessServer::Options options = HarnessServer::ParseOptions(argc, argv, "");
    Pool::_Handle* pool = Pool::CreateHandle(options.threads);
    if (pool == nullptr) {
        std::fprintf(stderr, "library echo: cannot make the pool\n");
        return 1;
    }
    EchoServers::LibraryEchoOptions echo;
    echo.udp = true;
    echo.recvSize = options.recvSize;
    echo.udpReceives = options.udpReceives;
    echo.filters = options.filters;
    int status = 0;
    {
        EchoServers::LibraryEchoServer server(pool, echo);
        if (server.Start()) {
            HarnessServer::AnnounceReady(server.TcpPort(), server.UdpPort());
            HarnessServer::WaitForStop(options);
        } else {
            std::fprintf(stderr, "library echo: %s (error %u)\n", server.Problem().c_str(), server.Error());
            status = 1;
        }
        server.Stop();
        if (server.Faults() != 0)
            std::fprintf(stderr, "library echo: %llu sends or receives refused\n",
                static_cast<unsigned long long>(server.Faults()));
    }
    Pool::DestroyHandle(pool);
    return status;
}
