// hnet listen [ADDRESS:]PORT: serves one connection netcat-style, then exits.
#include <cstdio>
#include <memory>
#include <string>

#include "Address.h"
#include "Arguments.h"
#include "Commands.h"
#include "ErrorNames.h"
#include "HostPlatform.h"
#include "Listening.h"
#include "Network/Acceptor.h"
#include "Network/Link.h"
#include "Relay.h"
#include "RelayOptions.h"
#include "System/ThreadPool.h"
#include "TlsOptions.h"

namespace Hnet {
namespace {

namespace Network = Halvrin::Network;
namespace ThreadPool = Halvrin::System::Threading::ThreadPool;

constexpr const char* Usage = R"(usage: hnet listen [OPTIONS] [ADDRESS:]PORT

Waits for one TCP connection on ADDRESS (default 0.0.0.0, every local address) and
PORT (0: a free port), then copies standard input to it and what it receives to
standard output. The line "hnet listen: listening on ADDRESS:PORT" goes to standard
error once it listens; further connections are refused while one is served.

The two directions end on their own. When standard input ends, all of it is sent,
then the sending side is shut down and what the peer sends is still written to
standard output; when the peer ends its stream first, standard output is closed and
standard input is still sent until it ends. Once both have ended hnet exits with
status 0; when the connection is reset or fails, with status 1 and a line that says
so.

)";

constexpr const char* UsageEnd = R"(  --help               this text
)";

// Passed as the data pointer of the TLS and acceptor callbacks, so it has to stay at one address
// and outlive both the chain and the acceptor.
struct Listener {
    Relay relay;
    bool tls;
    Listener(const RelayOptions& options, LinkEnding ending, bool tls)
        : relay(options, ending)
        , tls(tls)
    { }
};

void HandshakeFailed(const std::string& reason, void* data)
{
    // Wakes Relay::Finish with this reason, so the command exits with status 1. The relay ignores
    // it once it has taken a link.
    static_cast<Listener*>(data)->relay.FailedBeforeOpening("TLS with the client failed: " + reason);
}

void Accepted(Network::Acceptor::_Handle* acceptor, Network::Link::_Handle* link, void* data)
{
    auto* listener = static_cast<Listener*>(data);
    if (listener->tls)
        std::fprintf(stderr, "hnet listen: %s\n", TlsChain::Describe(link).c_str());
    // Begin returns false only when the relay already holds a link, as when two clients get in
    // before the acceptor stops. It returns true even for a link it had to close at once, so such
    // a connection also uses up the single one served.
    if (listener->relay.Begin(link)) {
        // One connection only: the next ones are refused by the socket layer.
        Network::Acceptor::Stop(acceptor);
    } else {
        Network::Link::Close(link);
    }
}

void Received(Network::Acceptor::_Handle*, Network::Link::_Handle* link, void* data)
{
    static_cast<Listener*>(data)->relay.Received(link);
}

void Closed(Network::Acceptor::_Handle*, Network::Link::_Handle* link, void* data)
{
    // The relay compares the link with its own, so the closing of a surplus link turned away in
    // Accepted does not end the command.
    static_cast<Listener*>(data)->relay.Closed(link);
}

} // namespace

int RunListen(int argc, char** argv)
{
    RelayOptions options;
    TlsOptions tls;
    tls.answerCloseNotify = false;
    std::string where;
    ArgumentReader arguments(argc, argv);
    while (arguments.Next()) {
        if (arguments.IsHelp()) {
            std::fputs(Usage, stdout);
            std::fputs(RelayOptionsHelp, stdout);
            std::fputs(TlsOptionsHelp, stdout);
            std::fputs(UsageEnd, stdout);
            return 0;
        }
        // The shared options are tried first, so whatever still looks like an option below is
        // unknown. Arguments are read left to right: --help wins over a mistake after it, but not
        // over one before it.
        if (ReadRelayOption(arguments, options) || ReadTlsOption(arguments, tls))
            continue;
        if (arguments.IsOption()) {
            throw UsageError("unknown option " + arguments.Current());
        } else if (where.empty()) {
            where = arguments.Current();
        } else {
            throw UsageError("expects one [ADDRESS:]PORT, got a second argument '" + arguments.Current() + "'");
        }
    }
    if (where.empty())
        throw UsageError("expects [ADDRESS:]PORT");
    const HostPort address = ParseListenAddress("[ADDRESS:]PORT", where);

    IgnoreBrokenPipe();
    ThreadPool::_Handle* pool = ThreadPool::CreateHandle(2);
    if (pool == nullptr)
        throw Failure("cannot make the thread pool");
    auto listener = std::make_unique<Listener>(options, TlsChain::Ending(tls.enabled), tls.enabled);
    std::unique_ptr<TlsChain> chain;
    // The pool is a raw handle, so the failure paths have to destroy it by hand before the
    // exception leaves.
    try {
        chain = std::make_unique<TlsChain>(tls, true, address.host, HandshakeFailed, listener.get());
    } catch (...) {
        ThreadPool::DestroyHandle(pool);
        throw;
    }
    Network::Acceptor::_Handle* acceptor = Network::Acceptor::CreateHandle(pool, chain->Get());
    if (acceptor == nullptr) {
        ThreadPool::DestroyHandle(pool);
        throw LibraryFailure("cannot make the acceptor");
    }
    // Registered before the start, because a client can connect as soon as the port listens.
    Network::Acceptor::SetOnAccepted(acceptor, Accepted, listener.get());
    Network::Acceptor::SetOnReceived(acceptor, Received, listener.get());
    Network::Acceptor::SetOnClosed(acceptor, Closed, listener.get());
    unsigned short port = 0;
    try {
        port = StartAcceptor(acceptor, address.host, address.port);
    } catch (...) {
        Network::Acceptor::DestroyHandle(acceptor);
        ThreadPool::DestroyHandle(pool);
        throw;
    }
    // Names the port actually bound, which the user cannot know otherwise with port 0. Standard
    // output is kept for the received bytes.
    std::fprintf(stderr, "hnet listen: listening on %s:%u\n", address.host.c_str(), port);
    std::fflush(stderr);

    // Blocks until the relay's link has closed or the handshake has failed, then joins the input
    // thread and releases the link. The acceptor goes before the pool it was created on; on return
    // the chain, declared later, is destroyed before the listener it points to.
    const int status = listener->relay.Finish("hnet listen");
    Network::Acceptor::DestroyHandle(acceptor);
    ThreadPool::DestroyHandle(pool);
    return status;
}

} // namespace Hnet
