// TLS for listen and connect: the options a user gives (--tls with a certificate and
// key for a server, trusted certificates and the name to check for a client), and the
// filter chain made from them that puts TLS on the command's link. The TLS library is
// built where OpenSSL is (TlsLinux.cpp); elsewhere --tls is refused with a clear line
// (TlsUnavailable.cpp).
#pragma once

#include <memory>
#include <string>

#include "Arguments.h"
#include "Network/Types.h"

namespace Hnet {

struct TlsOptions {
    bool enabled = false;
    std::string certificate; // PEM chain, leaf first (a server needs it)
    std::string key; // PEM private key
    std::string trustedCa; // PEM file or hashed directory; the system's store when empty
    std::string serverName; // checked and sent as SNI; the host given when empty
    bool insecure = false; // no verification of the server (clients only)
    // Whether the peer's close_notify is answered at once (an echo server); listen and
    // connect answer it only when their own standard input ends.
    bool answerCloseNotify = true;
};

// Takes the current argument when it is one of the TLS options; false when not.
bool ReadTlsOption(ArgumentReader& arguments, TlsOptions& options);

// Throws Failure, saying so, where this build of hnet has no TLS; nothing otherwise.
// For a command that asks for TLS without making a chain (bench against a target).
void RequireTls();
extern const char* const TlsOptionsHelp;

// How the relay ends its sending side and closes: through TLS, close_notify goes first.
struct LinkEnding {
    bool (*shutdownSend)(Halvrin::Network::Link::_Handle* link);
    bool (*closeWhenSent)(Halvrin::Network::Link::_Handle* link);
};

// The chain with the TLS filter for one command. Made before the owner, destroyed
// after it. The handshake's failure, which no owner callback reports (the program never
// hears of such a link), is handed to `onFailure` with the reason.
class TlsChain {
public:
    using FailureHandler = void (*)(const std::string& reason, void* userData);

    // `server`: the listening side. `host`: what connect was given, the name to check
    // when --server-name is not. Throws UsageError or Failure with the reason.
    TlsChain(const TlsOptions& options, bool server, const std::string& host, FailureHandler onFailure, void* userData);
    ~TlsChain();
    TlsChain(const TlsChain&) = delete;
    TlsChain& operator=(const TlsChain&) = delete;

    // The chain for the owner. A filter stands in one chain only, so a server that
    // builds its own asks for the filter instead and leaves the chain unmade; both are
    // null without TLS.
    Halvrin::Network::FilterChain::_Handle* Get();
    Halvrin::Network::Filter::_Handle* Filter() const;
    // How a link is ended: through TLS when `tls`.
    static LinkEnding Ending(bool tls);
    // A line about the link's TLS for standard error: version, protocol, peer.
    static std::string Describe(Halvrin::Network::Link::_Handle* link);

    // What the system's file keeps: the configuration, the filter and the chain.
    struct State;

private:
    std::unique_ptr<State> state_;
};

} // namespace Hnet
