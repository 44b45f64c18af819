#include "TlsClient.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>

#include <openssl/err.h>
#include <openssl/ssl.h>

namespace Load {

namespace {

// OpenSSL's reason for the first few failures, so that a broken run says why
// without flooding stderr.
void ReportFailure(const char* what)
{
    static std::atomic<int> reported { 0 };
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (reported.fetch_add(1) >= 5)
        return;
    char text[256] = "no OpenSSL error queued";
    if (code != 0)
        ERR_error_string_n(code, text, sizeof text);
    std::fprintf(stderr, "load: TLS %s failed: %s\n", what, text);
}

// Maps the outcome of SSL_read or SSL_write to the convention of read(2).
ssize_t Outcome(SSL* session, int result, const char* what)
{
    if (result > 0)
        return result;
    switch (SSL_get_error(session, result)) {
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
        errno = EAGAIN;
        return -1;
    case SSL_ERROR_ZERO_RETURN:
        return 0;
    case SSL_ERROR_SYSCALL:
        if (errno == 0)
            return 0;
        ERR_clear_error();
        return -1;
    default:
        ReportFailure(what);
        errno = EPROTO;
        return -1;
    }
}

} // namespace

TlsClient::TlsClient(bool enabled)
{
    if (!enabled)
        return;
    context_ = SSL_CTX_new(TLS_client_method());
    ready_ = context_ != nullptr && SSL_CTX_set_min_proto_version(context_, TLS1_3_VERSION) == 1
        && SSL_CTX_set_max_proto_version(context_, TLS1_3_VERSION) == 1
        && SSL_CTX_set_ciphersuites(context_, CipherSuite) == 1 && SSL_CTX_set1_groups_list(context_, Group) == 1;
    if (!ready_) {
        ReportFailure("client setup");
        return;
    }
    // The benchmark's own client against its own servers: no verification (see the
    // header). Sessions are never resumed, so every connect is a full handshake.
    SSL_CTX_set_verify(context_, SSL_VERIFY_NONE, nullptr);
    SSL_CTX_set_session_cache_mode(context_, SSL_SESS_CACHE_OFF);
    // A TCP end without close_notify reads as the end of the stream, as on a plain socket.
    SSL_CTX_set_options(context_, SSL_OP_IGNORE_UNEXPECTED_EOF);
    // Records go out as soon as there is room for one, and a write retried after
    // waiting may pass more bytes than the first try.
    SSL_CTX_set_mode(context_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
}

TlsClient::~TlsClient()
{
    SSL_CTX_free(context_);
}

SSL* TlsClient::NewSession(BenchSockets::Socket fd) const
{
    SSL* session = SSL_new(context_);
    if (session == nullptr || SSL_set_fd(session, fd) != 1) {
        ReportFailure("session setup");
        SSL_free(session);
        return nullptr;
    }
    SSL_set_connect_state(session);
    return session;
}

Handshake ContinueHandshake(SSL* session)
{
    const int result = SSL_do_handshake(session);
    if (result == 1)
        return Handshake::Done;
    switch (SSL_get_error(session, result)) {
    case SSL_ERROR_WANT_READ:
        return Handshake::WantRead;
    case SSL_ERROR_WANT_WRITE:
        return Handshake::WantWrite;
    default:
        ReportFailure("handshake");
        return Handshake::Failed;
    }
}

void EndSession(SSL* session)
{
    if (session == nullptr)
        return;
    SSL_shutdown(session);
    ERR_clear_error();
    SSL_free(session);
}

ssize_t ReadSome(BenchSockets::Socket fd, SSL* session, void* buffer, std::size_t size)
{
    if (session == nullptr)
        return BenchSockets::ReadStream(fd, buffer, size);
    errno = 0;
    return Outcome(session, SSL_read(session, buffer, static_cast<int>(size < INT_MAX ? size : INT_MAX)), "read");
}

ssize_t SendSome(BenchSockets::Socket fd, SSL* session, const void* data, std::size_t size)
{
    if (session == nullptr)
        return BenchSockets::SendStream(fd, data, size);
    errno = 0;
    return Outcome(session, SSL_write(session, data, static_cast<int>(size < INT_MAX ? size : INT_MAX)), "write");
}

} // namespace Load
