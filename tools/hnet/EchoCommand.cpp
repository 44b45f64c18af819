// hnet echo: an echo server until interrupted.
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "Arguments.h"
#include "Commands.h"
#include "ErrorNames.h"
#include "HostPlatform.h"
#include "LibraryEchoServer.h"
#include "System/ThreadPool.h"
#include "TlsOptions.h"

namespace Hnet {
namespace {

namespace ThreadPool = Halvrin::System::Threading::ThreadPool;

constexpr const char* Usage = R"(usage: hnet echo [--port P] [--udp] [--threads N] [--tls --cert FILE --key FILE]

Runs an echo server on every local address until interrupted (Ctrl-C or SIGTERM):
over TCP every connection gets back what it sends; with --udp every datagram goes
back to its sender. Prints "hnet echo: listening on TCP port P" (or UDP) once it
listens, and exits with status 0 after a clean shutdown.

  --port P      the port (default 0: a free port, printed)
  --udp         echo UDP datagrams instead of TCP streams
  --threads N   threads of the pool (default 0: one per processor)
  --tls         echo over TLS, presenting --cert FILE (PEM chain) with --key FILE
                (TCP only)
  --help        this text
)";

} // namespace

// Checks the arguments, then makes the TLS chain, the pool and the server in that order, and waits
// until a signal arrives. Each later object uses an earlier one, so they are released in reverse.
int RunEcho(int argc, char** argv)
{
    unsigned short port = 0;
    bool udp = false;
    unsigned int threads = 0;
    TlsOptions tls;
    ArgumentReader arguments(argc, argv);
    while (arguments.Next()) {
        if (arguments.IsHelp()) {
            std::fputs(Usage, stdout);
            return 0;
        }
        // Only these TLS options are passed on; any other option not named below ends as unknown.
        if (arguments.Name() == "--cert" || arguments.Name() == "--key" || arguments.Name() == "--tls") {
            ReadTlsOption(arguments, tls);
        } else if (arguments.Name() == "--port") {
            // Port 0 is accepted here and asks for a free port, which is printed once the server
            // listens.
            port = ParsePort("--port", arguments.Value(), true);
        } else if (arguments.Name() == "--udp") {
            arguments.ExpectNoValue();
            udp = true;
        } else if (arguments.Name() == "--threads") {
            // Zero leaves the number to the pool, one thread per processor; 256 is the most
            // accepted.
            threads = static_cast<unsigned int>(ParseWhole("--threads", arguments.Value(), 0, 256));
        } else if (arguments.IsOption()) {
            throw UsageError("unknown option " + arguments.Current());
        } else {
            throw UsageError("takes no positional argument, got '" + arguments.Current() + "'");
        }
    }

    // Checked after the loop, so that the order of the two options does not matter.
    if (tls.enabled && udp)
        throw UsageError("--tls is for TCP; it does not go with --udp");
    // The peer's close_notify is answered at once, as an echo is done by then.
    const TlsChain chain(tls, true, "", nullptr, nullptr);
    // Before the pool's threads exist, so that they inherit the blocked signals.
    PrepareForInterrupts();
    // Made after the chain, whose constructor may throw: at that point there is no pool to
    // release. From here on both ways out destroy it by hand.
    ThreadPool::_Handle* pool = ThreadPool::CreateHandle(threads);
    if (pool == nullptr)
        throw Failure("cannot make the thread pool");
    try {
        EchoServers::LibraryEchoOptions options;
        // Exactly one of the two protocols is on; the port is set for both, but only the chosen
        // one uses it.
        options.tcp = !udp;
        options.tcpAddress = "0.0.0.0";
        options.tcpPort = port;
        options.udp = udp;
        options.udpPort = port;
        options.outerFilter = chain.Filter();
        // Local to the try block, so it is destroyed before the pool on both paths: leaving the
        // block or unwinding to the handler ends it first.
        EchoServers::LibraryEchoServer server(pool, options);
        // Start reports failure by its return value; the exception turns it into the line the user
        // sees and takes the path that frees the pool.
        if (!server.Start())
            throw Failure(server.Problem() + ": " + ErrorName(server.Error()));
        // Prints the port the server really has. With --port 0 that is the one the system chose,
        // and a script can read it from this line.
        std::printf(
            "hnet echo: listening on %s port %u\n", udp ? "UDP" : "TCP", udp ? server.UdpPort() : server.TcpPort());
        // Standard output is fully buffered when it is a pipe or file, so without this a program
        // waiting for the line would not see it while the server runs.
        std::fflush(stdout);
        // A false result means only that a second passed or the wait ended early, so the loop
        // waits again.
        while (!WaitForInterrupt(std::chrono::milliseconds(1000))) { }
        std::fprintf(stderr, "hnet echo: interrupted, shutting down\n");
        // Closes every link (or stops the datagram link) and waits for its callbacks.
        server.Stop();
    } catch (...) {
        ThreadPool::DestroyHandle(pool);
        throw;
    }
    ThreadPool::DestroyHandle(pool);
    return 0;
}

} // namespace Hnet
