// The load generator's TLS: one OpenSSL client context shared by every thread, and
// reads and writes that look like read(2) and send(2) to the modes, so a mode drives a
// plain socket and a TLS session the same way.
//
// Every session speaks TLS 1.3 with one cipher suite and one key exchange group, so
// that every server is measured doing the same work. The server's certificate is NOT
// verified: this client only ever talks to the benchmark's own servers on loopback,
// with a certificate made for the run.
//
// TlsClient.cpp is built on OpenSSL; where the toolchain has no OpenSSL (the Windows
// cross build), TlsClientUnavailable.cpp refuses TLS and passes plain sockets through.
#pragma once

#include <cstddef>

#include "BenchSockets.h"

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;

namespace Load {

class TlsClient {
public:
    static constexpr const char* CipherSuite = "TLS_AES_128_GCM_SHA256";
    static constexpr const char* Group = "X25519";

    // A context when `enabled`; none (and Ready() true) otherwise. Ready() is false
    // when OpenSSL could not be set up; the reason is on stderr.
    explicit TlsClient(bool enabled);
    ~TlsClient();
    TlsClient(const TlsClient&) = delete;
    TlsClient& operator=(const TlsClient&) = delete;

    bool Enabled() const { return context_ != nullptr; }
    bool Ready() const { return ready_; }

    // A client session on the connected socket `fd`; null (and why on stderr) when it
    // cannot be made.
    SSL* NewSession(BenchSockets::Socket fd) const;

private:
    SSL_CTX* context_ = nullptr;
    bool ready_ = true;
};

enum class Handshake { Done, WantRead, WantWrite, Failed };

// One step of a client handshake on a non-blocking socket.
Handshake ContinueHandshake(SSL* session);

// Sends close_notify without waiting for the peer's, and frees the session. Null is
// accepted.
void EndSession(SSL* session);

// A read of `fd` when `session` is null, the session's decrypted bytes otherwise:
// bytes read, 0 at the end of the stream (close_notify or the TCP end), -1 with the
// socket error set (one that WouldBlock when it has to wait for the socket,
// ProtocolFailure when TLS failed).
ssize_t ReadSome(BenchSockets::Socket fd, SSL* session, void* buffer, std::size_t size);

// A send on `fd` without SIGPIPE or blocking when `session` is null, one or more TLS
// records otherwise: bytes taken, or -1 with the socket error set as for ReadSome. A
// write that had to wait is retried with the same bytes (more may follow them).
ssize_t SendSome(BenchSockets::Socket fd, SSL* session, const void* data, std::size_t size);

} // namespace Load
