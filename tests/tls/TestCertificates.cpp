/*
 * Builds a small throwaway certificate authority in memory with OpenSSL and writes it out as PEM
 * files in a fresh temporary folder. The constructor creates the folder first, because the file
 * paths are derived from it, and then runs Make, whose result becomes the ready flag. Make
 * generates the keys, then the authority, then the two certificates that carry the authority's
 * name and signature, so that order is fixed. The server's chain and key also stay in memory as
 * text. The destructor removes the folder with whatever was written, even after a partial failure.
 */
#include "TestCertificates.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

namespace Halvrin::Testing::Tls {
namespace {

struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertificateFree {
    void operator()(X509* certificate) const { X509_free(certificate); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Certificate = std::unique_ptr<X509, CertificateFree>;

constexpr long Hour = 3600;
constexpr long Day = 24 * Hour;

// Builds one extension from OpenSSL's configuration text syntax and appends it to the certificate.
// The context tells OpenSSL which certificates to take key identifiers from: "hash" works on the
// subject's public key, "keyid" on the issuer's identifier.
bool AddExtension(X509* certificate, X509* issuer, int nid, const char* value)
{
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    if (extension == nullptr)
        return false;
    const bool added = X509_add_ext(certificate, extension, -1) == 1;
    // X509_add_ext stores a copy, so this one is freed whether or not the call succeeded.
    X509_EXTENSION_free(extension);
    return added;
}

// A certificate for `key` named `commonName`, valid from `from` to `until` seconds
// from now, signed by `issuerKey` as `issuer` (itself when both are null).
Certificate MakeCertificate(EVP_PKEY* key, const char* commonName, long from, long until, bool authority,
    EVP_PKEY* issuerKey, X509* issuer, long serial)
{
    Certificate certificate(X509_new());
    if (!certificate)
        return nullptr;
    X509* made = certificate.get();
    // The version field counts from zero: 2 means X.509 version 3, the version that allows
    // extensions.
    X509_set_version(made, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(made), serial);
    // Both times are offsets from the current time, so a negative value lies in the past.
    X509_gmtime_adj(X509_getm_notBefore(made), from);
    X509_gmtime_adj(X509_getm_notAfter(made), until);
    X509_set_pubkey(made, key);
    X509_NAME* name = X509_get_subject_name(made);
    X509_NAME_add_entry_by_txt(
        name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Halvrin tests"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
    // For a self-signed certificate the signer is the certificate itself, so its subject name has
    // to be complete before it is copied as the issuer name below.
    X509* signer = issuer != nullptr ? issuer : made;
    X509_set_issuer_name(made, X509_get_subject_name(signer));
    // The order matters when self-signed: the authority identifier is read from the issuer's
    // subject identifier, which must already be present. The public key must also be set by now,
    // since the hash is taken from it.
    bool ok = AddExtension(made, signer, NID_subject_key_identifier, "hash")
        && AddExtension(made, signer, NID_authority_key_identifier, "keyid:always");
    if (authority) {
        ok = ok && AddExtension(made, signer, NID_basic_constraints, "critical,CA:TRUE")
            && AddExtension(made, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        // An end certificate may not sign others, may serve either side of a connection, and
        // carries the names that host checks compare with.
        ok = ok && AddExtension(made, signer, NID_basic_constraints, "critical,CA:FALSE")
            && AddExtension(made, signer, NID_key_usage, "critical,digitalSignature,keyEncipherment")
            && AddExtension(made, signer, NID_ext_key_usage, "serverAuth,clientAuth")
            && AddExtension(made, signer, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
    }
    // Signing comes last because the signature covers every field and extension set above.
    // X509_sign returns the signature's size, so 0 means failure.
    if (!ok || X509_sign(made, issuerKey != nullptr ? issuerKey : key, EVP_sha256()) == 0)
        return nullptr;
    return certificate;
}

std::string CertificatePem(X509* certificate)
{
    BIO* text = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(text, certificate);
    char* data = nullptr;
    const long size = BIO_get_mem_data(text, &data);
    // The pointer refers to the BIO's own buffer, so the text is copied before the BIO is freed.
    std::string pem(data, static_cast<std::size_t>(size));
    BIO_free(text);
    return pem;
}

std::string KeyPem(EVP_PKEY* key)
{
    BIO* text = BIO_new(BIO_s_mem());
    // No cipher and no passphrase: the key is written unencrypted, so a peer can load it without a
    // prompt.
    PEM_write_bio_PrivateKey(text, key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    const long size = BIO_get_mem_data(text, &data);
    std::string pem(data, static_cast<std::size_t>(size));
    BIO_free(text);
    return pem;
}

bool WriteFile(const std::string& path, const std::string& contents)
{
    // If the open fails, the stream stays in a failed state, the write does nothing and the result
    // is false.
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << contents;
    return static_cast<bool>(file);
}

} // namespace

TestCertificates::TestCertificates()
{
    const char* temporary = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset. mkdtemp replaces the six X characters in place, so the
    // pattern must be a writable string ending in them.
    std::string pattern
        = std::string(temporary != nullptr && temporary[0] != '\0' ? temporary : "/tmp") + "/halvrin-tls-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr)
        return;
    // Set only once the folder exists: an empty folder_ tells the destructor that there is nothing
    // to remove.
    folder_ = pattern;
    ready_ = Make();
}

TestCertificates::~TestCertificates()
{
    if (!folder_.empty()) {
        // The overload with an error code reports file system errors through it instead of
        // throwing out of the destructor.
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }
}

bool TestCertificates::Make()
{
    Key caKey(EVP_EC_gen("P-256"));
    Key serverKey(EVP_EC_gen("P-256"));
    Key expiredKey(EVP_EC_gen("P-256"));
    if (!caKey || !serverKey || !expiredKey)
        return false;
    Certificate ca = MakeCertificate(caKey.get(), "Halvrin test authority", -Hour, Day, true, nullptr, nullptr, 1);
    if (!ca)
        return false;
    Certificate server = MakeCertificate(serverKey.get(), "localhost", -Hour, Day, false, caKey.get(), ca.get(), 2);
    // The window runs from three days ago to one day ago, -259200 to -86400 seconds, so only the
    // dates, key and serial number set it apart from the server certificate.
    Certificate expired
        = MakeCertificate(expiredKey.get(), "localhost", -3 * Day, -Day, false, caKey.get(), ca.get(), 3);
    if (!server || !expired)
        return false;
    const std::string caPem = CertificatePem(ca.get());
    // The server's own certificate goes first and its issuer after it, the order in which TLS
    // expects a chain.
    serverChainPem_ = CertificatePem(server.get()) + caPem;
    serverKeyPem_ = KeyPem(serverKey.get());
    return WriteFile(CaFile(), caPem) && WriteFile(ServerChainFile(), serverChainPem_)
        && WriteFile(ServerKeyFile(), serverKeyPem_)
        && WriteFile(ExpiredChainFile(), CertificatePem(expired.get()) + caPem)
        && WriteFile(ExpiredKeyFile(), KeyPem(expiredKey.get()));
}

} // namespace Halvrin::Testing::Tls
