// The echo server on this library for the harness: the library echo server of
// bench/echo (an Acceptor and a DatagramLink) on a pool of --threads workers, on free
// ports of 127.0.0.1. --filters N puts a chain of N pass-through filters on every TCP
// link, to show what a chain costs. --tls CERT KEY serves TCP through the TLS filter,
// with the library's defaults, the certificate chain and key read from PEM files.
#include "LibraryEchoServer.h"
#include "ServerProcess.h"

#include "Network/Tls.h"
#include "System/ThreadPool.h"

#include <cstdio>

namespace {

namespace Pool = ::Halvrin::System::Threading::ThreadPool;
namespace Tls = ::Halvrin::Network::Tls;

// The TLS filter of a server with the given files; null (and why on stderr) when it
// cannot be made.
Halvrin::Network::Filter::_Handle* MakeTlsFilter(const HarnessServer::Options& options)
{
    Tls::_Config* config = Tls::CreateConfig(Tls::Role::Server);
    if (config == nullptr) {
        std::fprintf(stderr, "library echo: cannot make the TLS configuration\n");
        return nullptr;
    }
    Halvrin::Network::Filter::_Handle* filter = nullptr;
    if (Tls::SetCertificateChainFile(config, options.tlsCertificate.c_str())
        && Tls::SetPrivateKeyFile(config, options.tlsKey.c_str()))
        filter = Tls::CreateFilter(config);
    if (filter == nullptr)
        std::fprintf(stderr, "library echo: no TLS filter: %s\n", Tls::GetConfigError(config));
    // The filter keeps what it needs of the configuration.
    Tls::DestroyConfig(config);
    return filter;
}

} // namespace

int main(int argc, char** argv)
{
    HarnessServer::PrepareProcess();
    const HarnessServer::Options options = HarnessServer::ParseOptions(argc, argv, "", true);
    Halvrin::Network::Filter::_Handle* tlsFilter = nullptr;
    if (!options.tlsCertificate.empty() && (tlsFilter = MakeTlsFilter(options)) == nullptr)
        return 1;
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
    echo.outerFilter = tlsFilter;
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
    // After the server: its links and chain are gone.
    Tls::DestroyFilter(tlsFilter);
    Pool::DestroyHandle(pool);
    return status;
}
