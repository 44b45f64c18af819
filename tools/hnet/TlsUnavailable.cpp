// hnet's TLS where the TLS library is not built (there is no OpenSSL for the Windows
// cross build): --tls is refused with a line that says so.
#include "ErrorNames.h"
#include "Network/LinkExtensions.h"
#include "TlsOptions.h"

namespace Hnet {

struct TlsChain::State { };

void RequireTls()
{
    throw Failure("TLS is not available in this build of hnet");
}

TlsChain::TlsChain(const TlsOptions& options, bool, const std::string&, FailureHandler, void*)
    : state_(std::make_unique<State>())
{
    if (options.enabled)
        RequireTls();
}

TlsChain::~TlsChain() = default;

Halvrin::Network::FilterChain::_Handle* TlsChain::Get()
{
    return nullptr;
}

Halvrin::Network::Filter::_Handle* TlsChain::Filter() const
{
    return nullptr;
}

LinkEnding TlsChain::Ending(bool)
{
    return { Halvrin::Network::Link::ShutdownSend, Halvrin::Network::Link::CloseWhenSent };
}

std::string TlsChain::Describe(Halvrin::Network::Link::_Handle*)
{
    return {};
}

} // namespace Hnet
