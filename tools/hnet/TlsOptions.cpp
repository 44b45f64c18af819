/*
 * Records the TLS options in TlsOptions, one argument per call, and holds their help text. Nothing
 * is opened or compared here: whether the options fit together and the files can be used is
 * decided when a TlsChain is made from them. So their order on the command line does not matter,
 * and a repeated option keeps its last value.
 */
#include "TlsOptions.h"

namespace Hnet {

const char* const TlsOptionsHelp = R"(  --tls                speak TLS on the connection (TLS 1.2 or 1.3)
  --cert FILE          the certificate chain to present, PEM, leaf first (needed
                       by listen --tls)
  --key FILE           the private key of that certificate, PEM
  --ca FILE|DIR        the certificates to trust for the peer's (a PEM file, or a
                       directory prepared with openssl rehash); the system's by
                       default
  --server-name NAME   the name the server's certificate must carry, also sent as
                       the server name indication; HOST by default
  --insecure           INSECURE: accept any server certificate for any name, so
                       that anybody in between can read and change the data (only
                       for tests and servers whose certificate cannot be checked)
)";

// No option sets answerCloseNotify, which stays as the caller left it. On false the options are
// unchanged.
bool ReadTlsOption(ArgumentReader& arguments, TlsOptions& options)
{
    const std::string& name = arguments.Name();
    if (name == "--tls") {
        arguments.ExpectNoValue();
        options.enabled = true;
    } else if (name == "--cert") {
        options.certificate = arguments.Value();
    } else if (name == "--key") {
        options.key = arguments.Value();
    } else if (name == "--ca") {
        options.trustedCa = arguments.Value();
    } else if (name == "--server-name") {
        options.serverName = arguments.Value();
    } else if (name == "--insecure") {
        arguments.ExpectNoValue();
        // Accepted here for either command; TlsChain refuses it for a server.
        options.insecure = true;
    } else {
        return false;
    }
    return true;
}

} // namespace Hnet
