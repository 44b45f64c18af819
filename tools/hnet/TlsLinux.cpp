// hnet's TLS where the TLS library is built.
#include <filesystem>

#include "ErrorNames.h"
#include "Network/Filter.h"
#include "Network/FilterChain.h"
#include "Network/LinkExtensions.h"
#include "Network/Tls.h"
#include "TlsOptions.h"

namespace Hnet {

namespace Tls = Halvrin::Network::Tls;
namespace FilterChain = Halvrin::Network::FilterChain;

// Turns the command's TLS options into a configuration, then a filter, then a chain, and holds the
// three handles together with the owner's failure handler. The TlsChain constructor fills in the
// configuration and filter, Get makes the chain when first asked, and the destructor takes them
// down in reverse. Without TLS all three stay null. The TLS callback is given this State's
// address, so it sits behind a unique_ptr, where its address stays fixed.
struct TlsChain::State {
    Tls::_Config* config = nullptr;
    Halvrin::Network::Filter::_Handle* filter = nullptr;
    FilterChain::_Handle* chain = nullptr;
    FailureHandler onFailure = nullptr;
    void* userData = nullptr;
};

namespace {

// Appends the library's reason after a colon only when there is one; a null or empty reason leaves
// `what` alone.
std::string ConfigError(Tls::_Config* config, const std::string& what)
{
    const char* reason = Tls::GetConfigError(config);
    return what + (reason != nullptr && reason[0] != '\0' ? std::string(": ") + reason : std::string());
}

// Adapts the library's callback to FailureHandler: `data` is the State registered in the
// constructor, and a null reason becomes "" because a std::string cannot be built from null.
void TellFailure(Halvrin::Network::Link::_Handle*, const char* reason, void* data)
{
    auto* state = static_cast<TlsChain::State*>(data);
    if (state->onFailure != nullptr)
        state->onFailure(reason != nullptr ? reason : "", state->userData);
}

} // namespace

void RequireTls() { }

TlsChain::TlsChain(
    const TlsOptions& options, bool server, const std::string& host, FailureHandler onFailure, void* userData)
    : state_(std::make_unique<State>())
{
    state_->onFailure = onFailure;
    state_->userData = userData;
    // The checks below are skipped too when TLS is off.
    if (!options.enabled)
        return;
    if (server && (options.certificate.empty() || options.key.empty()))
        throw UsageError("--tls for listen needs --cert FILE and --key FILE");
    if (server && (options.insecure || !options.serverName.empty()))
        throw UsageError("--insecure and --server-name are for connect --tls");
    // True when exactly one of the two is given. A server has already been held to both, so this
    // catches a client; a client with neither passes.
    if (options.certificate.empty() != options.key.empty())
        throw UsageError("--cert and --key go together");
    Tls::_Config* config = Tls::CreateConfig(server ? Tls::Role::Server : Tls::Role::Client);
    if (config == nullptr)
        throw LibraryFailure("cannot make the TLS configuration");
    state_->config = config;
    // listen and connect go on sending after the peer's close_notify, so they send their
    // own only when their standard input has ended.
    Tls::SetAnswerCloseNotify(config, options.answerCloseNotify);
    const Tls::FailureCallback failed = TellFailure;
    Tls::SetOnFailure(config, failed, state_.get());
    // The key is loaded only once the certificate chain has been accepted.
    if (!options.certificate.empty()
        && (!Tls::SetCertificateChainFile(config, options.certificate.c_str())
            || !Tls::SetPrivateKeyFile(config, options.key.c_str())))
        throw Failure(ConfigError(config, "cannot use the certificate and key"));
    if (!options.trustedCa.empty()) {
        // A path that does not exist is no directory, so it goes to the file call, and a false
        // from that ends in the Failure below.
        const bool directory = std::filesystem::is_directory(options.trustedCa);
        const bool set = directory ? Tls::SetTrustedCaDirectory(config, options.trustedCa.c_str())
                                   : Tls::SetTrustedCaFile(config, options.trustedCa.c_str());
        if (!set)
            throw Failure(ConfigError(config, "cannot use the trusted certificates " + options.trustedCa));
    }
    if (!server) {
        const std::string& name = options.serverName.empty() ? host : options.serverName;
        if (!Tls::SetServerName(config, name.c_str()))
            throw Failure(ConfigError(config, "cannot use the server name " + name));
        Tls::SetInsecureNoVerification(config, options.insecure);
    }
    // Made last, from the finished configuration.
    state_->filter = Tls::CreateFilter(config);
    if (state_->filter == nullptr)
        throw Failure(ConfigError(config, "cannot make the TLS filter"));
}

TlsChain::~TlsChain()
{
    // The owner that used the chain is gone by now.
    FilterChain::DestroyHandle(state_->chain);
    // The filter goes after the chain it was added to and before the configuration it was made
    // from.
    Tls::DestroyFilter(state_->filter);
    Tls::DestroyConfig(state_->config);
}

FilterChain::_Handle* TlsChain::Get()
{
    // Covers two cases: without a filter the chain is still null, and a chain already made is
    // returned again, so the filter is added only once.
    if (state_->filter == nullptr || state_->chain != nullptr)
        return state_->chain;
    state_->chain = FilterChain::CreateHandle();
    if (state_->chain == nullptr || !FilterChain::Add(state_->chain, "tls", state_->filter))
        throw LibraryFailure("cannot make the filter chain");
    return state_->chain;
}

Halvrin::Network::Filter::_Handle* TlsChain::Filter() const
{
    return state_->filter;
}

// Static and decided by the flag alone, so it needs no chain.
LinkEnding TlsChain::Ending(bool tls)
{
    if (!tls)
        return { Halvrin::Network::Link::ShutdownSend, Halvrin::Network::Link::CloseWhenSent };
    return { Tls::ShutdownSend, Tls::Close };
}

std::string TlsChain::Describe(Halvrin::Network::Link::_Handle* link)
{
    // A link without an established TLS session gives an empty line.
    if (!Tls::IsEstablished(link))
        return {};
    std::string line = std::string(Tls::GetVersion(link));
    const std::string protocol = Tls::GetAlpnProtocol(link);
    if (!protocol.empty())
        line += ", protocol " + protocol;
    const std::string subject = Tls::GetPeerSubject(link);
    if (!subject.empty())
        line += ", peer " + subject;
    // Any nonzero result adds the warning, so a full line reads: version, protocol P, peer S,
    // certificate NOT verified.
    if (Tls::GetVerifyResult(link) != 0)
        line += ", certificate NOT verified";
    return line;
}

} // namespace Hnet
