/*
 * Builds an OpenSSL context step by step and keeps beside it the few facts that OpenSSL is not
 * asked for again: whether a chain, a key or trusted certificates have been set. The setters clear
 * OpenSSL's error queue before calling it, and a refusal goes through Fail, which leaves text for
 * Error(). Chain and key may come in either order, since both paths end in the same match check.
 * ReadyForFilter is the last step: it decides whether the collected settings suffice for the role,
 * and for a client it may still load the system's trusted certificates.
 */
#include "TlsConfig.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "OpenSslErrors.h"

namespace Halvrin::Network::Tls::Impl {
namespace {

// A read-only OpenSSL memory source over the caller's text, freed on every path.
struct MemorySource {
    // The source reads the caller's text in place, without a copy, so the text must outlive it.
    MemorySource(const char* data, unsigned int size)
        : bio(BIO_new_mem_buf(data, static_cast<int>(size)))
    { }
    ~MemorySource() { BIO_free(bio); }
    MemorySource(const MemorySource&) = delete;
    MemorySource& operator=(const MemorySource&) = delete;
    BIO* bio;
};

} // namespace

Config* Config::Create(Role role, std::string& reason)
{
    // OpenSSL's error queue belongs to the thread and may still hold errors of earlier, unrelated
    // calls; these would otherwise end up in `reason`.
    ClearOpenSslErrors();
    SSL_CTX* context = SSL_CTX_new(role == Role::Server ? TLS_server_method() : TLS_client_method());
    if (context == nullptr) {
        reason = TakeOpenSslErrors();
        return nullptr;
    }
    // The safe defaults. Compression leaks what is compressed through the record
    // sizes; renegotiation has been the way in of more than one attack and no peer
    // of this library needs it.
    SSL_CTX_set_options(context, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
    // The server's order of ciphers decides, not the client's.
    if (role == Role::Server)
        SSL_CTX_set_options(context, SSL_OP_CIPHER_SERVER_PREFERENCE);
    // The range a configuration starts with; SetVersions can narrow it, for example to one
    // version.
    if (SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION) != 1
        || SSL_CTX_set_max_proto_version(context, TLS1_3_VERSION) != 1) {
        reason = TakeOpenSslErrors();
        SSL_CTX_free(context);
        return nullptr;
    }
    // Until the Config exists nothing owns the context, so a failed allocation has to free it here
    // before the exception goes on.
    try {
        return new Config(role, context);
    } catch (...) {
        SSL_CTX_free(context);
        throw;
    }
}

Config::Config(Role role, SSL_CTX* context)
    : role_(role)
    , context_(context)
{ }

Config::~Config()
{
    // Filters made from the configuration hold references of their own.
    SSL_CTX_free(context_);
}

// Gives false in all cases, so that a setter can store the error and return in one statement.
bool Config::Fail(const char* fallback)
{
    std::string text = TakeOpenSslErrors();
    error_ = text.empty() ? fallback : text;
    return false;
}

bool Config::CheckKeyAgainstChain()
{
    // With one half missing there is nothing to compare yet, and the setter succeeds. The
    // comparison runs when the other half arrives, and again whenever either is replaced.
    if (!hasChain_ || !hasKey_)
        return true;
    ClearOpenSslErrors();
    if (SSL_CTX_check_private_key(context_) != 1) {
        // Neither is usable with the other; both are asked for again.
        hasKey_ = false;
        return Fail("the private key does not match the certificate");
    }
    return true;
}

bool Config::SetCertificateChainFile(const char* path)
{
    ClearOpenSslErrors();
    if (SSL_CTX_use_certificate_chain_file(context_, path) != 1)
        return Fail("the certificate chain file cannot be read");
    hasChain_ = true;
    return CheckKeyAgainstChain();
}

bool Config::SetPrivateKeyFile(const char* path)
{
    ClearOpenSslErrors();
    if (SSL_CTX_use_PrivateKey_file(context_, path, SSL_FILETYPE_PEM) != 1)
        return Fail("the private key file cannot be read");
    hasKey_ = true;
    return CheckKeyAgainstChain();
}

bool Config::SetCertificateChainPem(const char* pem, unsigned int size)
{
    ClearOpenSslErrors();
    MemorySource source(pem, size);
    if (source.bio == nullptr)
        return Fail("no memory for the certificate chain");
    // The first certificate in the text is taken as the leaf, so it must stand before its issuers.
    // Reading moves the source forward, and the loop below goes on behind it.
    X509* leaf = PEM_read_bio_X509(source.bio, nullptr, nullptr, nullptr);
    if (leaf == nullptr)
        return Fail("the certificate chain holds no certificate");
    const bool used = SSL_CTX_use_certificate(context_, leaf) == 1;
    // The context took a reference of its own, so this one is released whether or not the
    // certificate was accepted.
    X509_free(leaf);
    if (!used)
        return Fail("the certificate cannot be used");
    // Certificates are appended to the chain; without this, a second call would add its issuers
    // behind those of the first.
    SSL_CTX_clear_chain_certs(context_);
    // The rest of the text, up to its end, is the chain behind the leaf.
    while (X509* next = PEM_read_bio_X509(source.bio, nullptr, nullptr, nullptr)) {
        // Unlike the leaf, the certificate passes to the context without a new reference, but only
        // on success; after a refusal it is still ours to free.
        if (SSL_CTX_add0_chain_cert(context_, next) != 1) {
            X509_free(next);
            return Fail("the certificate chain cannot be used");
        }
    }
    // Reading stops with "no start line" at the end of the text, which is no error.
    const unsigned long last = ERR_peek_last_error();
    // A damaged later certificate leaves a different error, and the whole text is then refused
    // instead of being cut short at that point.
    if (ERR_GET_LIB(last) == ERR_LIB_PEM && ERR_GET_REASON(last) == PEM_R_NO_START_LINE)
        ClearOpenSslErrors();
    else if (last != 0)
        return Fail("the certificate chain cannot be read");
    hasChain_ = true;
    return CheckKeyAgainstChain();
}

bool Config::SetPrivateKeyPem(const char* pem, unsigned int size)
{
    ClearOpenSslErrors();
    MemorySource source(pem, size);
    if (source.bio == nullptr)
        return Fail("no memory for the private key");
    EVP_PKEY* key = PEM_read_bio_PrivateKey(source.bio, nullptr, nullptr, nullptr);
    if (key == nullptr)
        return Fail("the private key cannot be read");
    const bool used = SSL_CTX_use_PrivateKey(context_, key) == 1;
    EVP_PKEY_free(key);
    if (!used)
        return Fail("the private key cannot be used");
    hasKey_ = true;
    return CheckKeyAgainstChain();
}

bool Config::SetTrustedCaFile(const char* path)
{
    ClearOpenSslErrors();
    if (SSL_CTX_load_verify_locations(context_, path, nullptr) != 1)
        return Fail("the trusted certificates cannot be read");
    hasTrustedCa_ = true;
    return true;
}

bool Config::SetTrustedCaDirectory(const char* path)
{
    ClearOpenSslErrors();
    // OpenSSL looks into the directory during verification, by hashed file names, so success here
    // does not show that it holds a usable certificate.
    if (SSL_CTX_load_verify_locations(context_, nullptr, path) != 1)
        return Fail("the trusted certificate directory cannot be used");
    hasTrustedCa_ = true;
    return true;
}

bool Config::SetAlpnProtocols(const char* protocols)
{
    std::string wire;
    const std::string text = protocols;
    std::size_t start = 0;
    // The comparison includes the end of the text, so an empty last name is seen and refused:
    // "h2," gives a second round with start 3 and length 0. An empty text is refused the same way.
    while (start <= text.size()) {
        std::size_t end = text.find(',', start);
        if (end == std::string::npos)
            end = text.size();
        const std::size_t length = end - start;
        if (length == 0 || length > 255) {
            error_ = "an application protocol name is empty or longer than 255 bytes";
            return false;
        }
        // The length fits its one byte because of the limit above. "h2,http/1.1" becomes 2, "h2",
        // 8, "http/1.1": 12 bytes in all.
        wire += static_cast<char>(length);
        wire.append(text, start, length);
        start = end + 1;
    }
    // Stored only after the whole list has passed, so a refused list leaves the previous one in
    // force.
    alpnWire_ = wire;
    return true;
}

bool Config::SetVersions(Version lowest, Version highest)
{
    if (static_cast<unsigned int>(lowest) > static_cast<unsigned int>(highest)) {
        error_ = "the lowest version is above the highest";
        return false;
    }
    ClearOpenSslErrors();
    // The enumerators go to OpenSSL as they are, so they must carry its own protocol numbers.
    if (SSL_CTX_set_min_proto_version(context_, static_cast<int>(lowest)) != 1
        || SSL_CTX_set_max_proto_version(context_, static_cast<int>(highest)) != 1)
        return Fail("the versions cannot be set");
    return true;
}

bool Config::ReadyForFilter()
{
    if (role_ == Role::Server) {
        if (!hasChain_ || !hasKey_) {
            error_ = "a server needs its certificate chain and its private key";
            return false;
        }
        return true;
    }
    // Without a name, a valid certificate for some other host would pass; a client that does not
    // verify needs none.
    if (!insecure_ && serverName_.empty()) {
        error_ = "a client that verifies the server needs the server name to check";
        return false;
    }
    // The system's store stands in only when no trusted certificates were given, so a private
    // authority is not widened by the public ones. The flag keeps a second filter from loading it
    // again.
    if (!hasTrustedCa_ && !defaultPathsLoaded_) {
        ClearOpenSslErrors();
        // The system's store: a missing one leaves nothing trusted, and every
        // handshake then fails verification with a reason, which is the safe side.
        SSL_CTX_set_default_verify_paths(context_);
        ClearOpenSslErrors();
        defaultPathsLoaded_ = true;
    }
    return true;
}

} // namespace Halvrin::Network::Tls::Impl
