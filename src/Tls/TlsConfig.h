// A TLS configuration: an OpenSSL context with the settings that every link made from
// it shares, plus what the filter copies per link (server name, time limit, answer to
// close_notify). Set up on one thread, before filters are made from it.
#pragma once

#include <openssl/ssl.h>

#include <string>

#include "Network/Tls.h"

namespace Halvrin::Network::Tls::Impl {

class Config {
public:
    // Null with `reason` set when OpenSSL cannot make the context.
    static Config* Create(Role role, std::string& reason);
    ~Config();
    Config(const Config&) = delete;
    Config& operator=(const Config&) = delete;

    Role GetRole() const { return role_; }
    SSL_CTX* Context() const { return context_; }

    bool SetCertificateChainFile(const char* path);
    bool SetPrivateKeyFile(const char* path);
    bool SetCertificateChainPem(const char* pem, unsigned int size);
    bool SetPrivateKeyPem(const char* pem, unsigned int size);
    bool SetTrustedCaFile(const char* path);
    bool SetTrustedCaDirectory(const char* path);
    bool SetAlpnProtocols(const char* protocols);
    bool SetVersions(Version lowest, Version highest);

    void SetServerName(const char* name) { serverName_ = name; }
    void SetHandshakeTimeLimit(unsigned int milliseconds) { handshakeTimeLimit_ = milliseconds; }
    void SetAnswerCloseNotify(bool answer) { answerCloseNotify_ = answer; }
    void SetInsecureNoVerification(bool insecure) { insecure_ = insecure; }
    void SetOnFailure(FailureCallback callback, void* userData)
    {
        onFailure_ = callback;
        onFailureData_ = userData;
    }
    FailureCallback OnFailure() const { return onFailure_; }
    void* OnFailureData() const { return onFailureData_; }

    const std::string& ServerName() const { return serverName_; }
    unsigned int HandshakeTimeLimit() const { return handshakeTimeLimit_; }
    bool AnswerCloseNotify() const { return answerCloseNotify_; }
    bool Insecure() const { return insecure_; }
    bool HasTrustedCa() const { return hasTrustedCa_; }
    // The protocols in the wire form (each prefixed by its length); empty for none.
    const std::string& AlpnWire() const { return alpnWire_; }

    // Whether a side can be made: a server with its certificate and key, a client that
    // verifies with a name to check. Otherwise false with the reason stored.
    bool ReadyForFilter();

    // Once a filter has been made, the context is the filter's too: the settings that
    // live in it are refused from then on (AlreadyStarted), so that no link of a
    // filter sees them change.
    void Freeze() { frozen_ = true; }
    bool Frozen() const { return frozen_; }

    const std::string& Error() const { return error_; }
    void SetError(std::string text) { error_ = std::move(text); }

private:
    Config(Role role, SSL_CTX* context);
    // Stores OpenSSL's queued errors, or `fallback` when there are none, as the error.
    bool Fail(const char* fallback);
    bool CheckKeyAgainstChain();

    Role role_;
    SSL_CTX* context_;
    std::string serverName_;
    std::string alpnWire_;
    std::string error_;
    unsigned int handshakeTimeLimit_ = 10000;
    bool answerCloseNotify_ = true;
    bool insecure_ = false;
    bool hasTrustedCa_ = false;
    bool hasChain_ = false;
    bool hasKey_ = false;
    bool frozen_ = false;
    FailureCallback onFailure_ = nullptr;
    void* onFailureData_ = nullptr;
    bool defaultPathsLoaded_ = false;
};

} // namespace Halvrin::Network::Tls::Impl
