// hnet connect HOST PORT: one connection netcat-style.
#include <cstdio>
#include <memory>
#include <string>

#include "Address.h"
#include "Arguments.h"
#include "Commands.h"
#include "ErrorNames.h"
#include "HostPlatform.h"
#include "Network/Connector.h"
#include "Network/Link.h"
#include "Relay.h"
#include "RelayOptions.h"
#include "System/ThreadPool.h"
#include "TlsOptions.h"

namespace Hnet {
namespace {

namespace Network = Halvrin::Network;
namespace ThreadPool = Halvrin::System::Threading::ThreadPool;

// The first part of the help. RunConnect prints the relay options, the TLS options and UsageEnd
// after it, so the blank line at its end separates the text from the option list.
constexpr const char* Usage = R"(usage: hnet connect [OPTIONS] HOST PORT

Connects to HOST (a name or dotted IPv4 address) and PORT over TCP, then copies
standard input to the connection and what it receives to standard output.

The two directions end on their own. When standard input ends, all of it is sent,
then the sending side is shut down and what the peer sends is still written to
standard output; when the peer ends its stream first, standard output is closed and
standard input is still sent until it ends. Once both have ended hnet exits with
status 0. When the connection cannot be made, is reset or fails, it exits with
status 1 and a line that names the reason.

)";

constexpr const char* UsageEnd = R"(  --timeout SECONDS    give up connecting after this long (default 10)
  --help               this text
)";

// Given to the TlsChain rather than the connector: a failed handshake is passed to the relay as a
// failure before opening, with its reason.
void HandshakeFailed(const std::string& reason, void* data)
{
    static_cast<Relay*>(data)->FailedBeforeOpening("TLS with the server failed: " + reason);
}

// Hands the new link to the relay. The TLS description goes to standard error, since standard
// output carries only what the peer sends.
void Connected(Network::Connector::_Handle*, Network::Link::_Handle* link, void* data)
{
    const std::string tls = TlsChain::Describe(link);
    if (!tls.empty())
        std::fprintf(stderr, "hnet connect: %s\n", tls.c_str());
    // A relay that does not take the link leaves it to be closed here.
    if (!static_cast<Relay*>(data)->Begin(link))
        Network::Link::Close(link);
}

void Received(Network::Connector::_Handle*, Network::Link::_Handle* link, void* data)
{
    static_cast<Relay*>(data)->Received(link);
}

void Disconnected(Network::Connector::_Handle*, Network::Link::_Handle* link, void* data)
{
    static_cast<Relay*>(data)->Closed(link);
}

} // namespace

// Reads and checks all arguments and resolves the host before it makes the pool, so a usage error
// has nothing to release. After that each failing step destroys what was made before it, and the
// exit status is the one the relay gives.
int RunConnect(int argc, char** argv)
{
    RelayOptions options;
    TlsOptions tls;
    // The peer may end its stream while standard input is still being sent, so its close_notify
    // must not end the sending side too.
    tls.answerCloseNotify = false;
    double timeout = 10;
    std::string positional[2];
    int count = 0;
    ArgumentReader arguments(argc, argv);
    while (arguments.Next()) {
        // Returns as soon as it is met, so arguments after it are not looked at.
        if (arguments.IsHelp()) {
            std::fputs(Usage, stdout);
            std::fputs(RelayOptionsHelp, stdout);
            std::fputs(TlsOptionsHelp, stdout);
            std::fputs(UsageEnd, stdout);
            return 0;
        }
        // The shared option readers go first and return true for an argument they took.
        if (ReadRelayOption(arguments, options) || ReadTlsOption(arguments, tls))
            continue;
        // Fractions count down to the millisecond: 2.5 becomes 2500 in the call to Connect. The
        // upper bound gives 3600000, which fits an int.
        if (arguments.Name() == "--timeout") {
            timeout = ParseSeconds("--timeout", arguments.Value(), 0.001, 3600);
        } else if (arguments.IsOption()) {
            throw UsageError("unknown option " + arguments.Current());
        } else if (count < 2) {
            // Filled in order: index 0 is HOST, index 1 is PORT.
            positional[count++] = arguments.Current();
        } else {
            throw UsageError("expects HOST PORT, got a third argument '" + arguments.Current() + "'");
        }
    }
    if (count < 2)
        throw UsageError("expects HOST PORT");
    const unsigned short port = ParsePort("PORT", positional[1], false);
    // Only Connect uses the resolved address; the TLS chain below gets the host as the user typed
    // it.
    const std::string host = ResolveIPv4(positional[0]);

    IgnoreBrokenPipe();
    ThreadPool::_Handle* pool = ThreadPool::CreateHandle(2);
    if (pool == nullptr)
        throw Failure("cannot make the thread pool");
    // Declared before the chain and outside every inner block, because the chain and the
    // connector's callbacks hold its address.
    Relay relay(options, TlsChain::Ending(tls.enabled));
    // A pointer, so that the chain can be built inside the try block and still live until the
    // function returns.
    std::unique_ptr<TlsChain> chain;
    try {
        chain = std::make_unique<TlsChain>(tls, false, positional[0], HandshakeFailed, &relay);
    } catch (...) {
        ThreadPool::DestroyHandle(pool);
        throw;
    }
    Network::Connector::_Handle* connector = Network::Connector::CreateHandle(pool, chain->Get());
    if (connector == nullptr) {
        ThreadPool::DestroyHandle(pool);
        throw LibraryFailure("cannot make the connector");
    }
    // All callbacks are set before Connect, so that no event of the link can come before its
    // handler.
    Network::Connector::SetOnConnected(connector, Connected, &relay);
    Network::Connector::SetOnReceived(connector, Received, &relay);
    Network::Connector::SetOnDisconnected(connector, Disconnected, &relay);
    if (!Network::Connector::Connect(connector, host.c_str(), port, static_cast<int>(timeout * 1000))) {
        // Built before the handles are destroyed, as it reads the thread's last error, which those
        // calls could change.
        const Failure failure = LibraryFailure("cannot connect to " + host + ":" + std::to_string(port));
        Network::Connector::DestroyHandle(connector);
        ThreadPool::DestroyHandle(pool);
        throw failure;
    }
    const int status = relay.Finish("hnet connect");
    // The connector goes before the pool it was made with, while the relay and the chain its
    // callbacks use still exist.
    Network::Connector::DestroyHandle(connector);
    ThreadPool::DestroyHandle(pool);
    return status;
}

} // namespace Hnet
