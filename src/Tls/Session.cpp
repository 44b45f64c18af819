/*
 * Runs one OpenSSL connection entirely in memory. Received bytes are fed into the input queue, the
 * handshake, read and write calls let OpenSSL work on them, and the records it produces wait in
 * the output queue until the caller takes them. Writing is possible only once Handshake has
 * reported completion. The first failure is kept for good: handshake, read, write and close all
 * refuse afterwards, while output already queued can still be taken. OpenSSL's error queue is
 * emptied before each of these operations, so that a result is judged by its own errors.
 */
#include "Session.h"

#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>

#include <cstring>

#include "OpenSslErrors.h"
#include "System/SmartHeap.h"

namespace Halvrin::Network::Tls::Impl {
namespace SmartHeap = System::SmartHeap;

namespace {

bool IsIpv4Literal(const std::string& name)
{
    in_addr address {};
    return inet_pton(AF_INET, name.c_str(), &address) == 1;
}

std::string SubjectText(X509* certificate)
{
    BIO* text = BIO_new(BIO_s_mem());
    if (text == nullptr)
        return {};
    // This format puts the last name component first: a subject stored as O=Example, CN=host reads
    // "CN=host,O=Example".
    X509_NAME_print_ex(text, X509_get_subject_name(certificate), 0, XN_FLAG_RFC2253);
    char* data = nullptr;
    // The data lies inside the BIO and has no terminating zero, so it is copied by length before
    // the BIO is freed.
    const long size = BIO_get_mem_data(text, &data);
    std::string subject = size > 0 ? std::string(data, static_cast<std::size_t>(size)) : std::string();
    BIO_free(text);
    return subject;
}

} // namespace

Session* Session::Create(SSL_CTX* context, const SessionSettings& settings, std::string& reason)
{
    ClearOpenSslErrors();
    SSL* ssl = SSL_new(context);
    if (ssl == nullptr) {
        reason = TakeOpenSslErrors();
        if (reason.empty())
            reason = "no memory for a TLS connection";
        return nullptr;
    }

    bool configured = true;
    // The role must be set before SSL_do_handshake can run. Name, verification and protocol offer
    // apply to a client only; a server keeps what its context says.
    if (settings.server) {
        SSL_set_accept_state(ssl);
    } else {
        SSL_set_connect_state(ssl);
        SSL_set_verify(ssl, settings.verifyPeer ? SSL_VERIFY_PEER : SSL_VERIFY_NONE, nullptr);
        if (!settings.serverName.empty()) {
            // The name is checked as part of verification; without verification the
            // mismatch still shows in the verification result.
            if (IsIpv4Literal(settings.serverName)) {
                // An address is compared with the certificate's IP entries and is not sent as SNI,
                // which allows host names only.
                configured = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), settings.serverName.c_str()) == 1;
            } else {
                configured = SSL_set1_host(ssl, settings.serverName.c_str()) == 1
                    && SSL_set_tlsext_host_name(ssl, settings.serverName.c_str()) == 1;
            }
        }
        if (configured && !settings.alpnWire.empty()) {
            // Unlike the rest of OpenSSL, 0 is success here.
            configured = SSL_set_alpn_protos(ssl, reinterpret_cast<const unsigned char*>(settings.alpnWire.data()),
                             static_cast<unsigned int>(settings.alpnWire.size()))
                == 0;
        }
    }
    Session* session = nullptr;
    if (configured) {
        // Until the session exists nothing else owns the connection, so it is freed here. From
        // then on the session's destructor does it, and a second SSL_free would be a double free.
        try {
            session = new Session(ssl);
        } catch (...) {
            SSL_free(ssl);
            throw;
        }
        // One BIO for both directions; the connection takes it over.
        BIO* ends = NewBlockBio(&session->input_, &session->output_);
        if (ends == nullptr) {
            delete session; // frees the connection too
            reason = TakeOpenSslErrors();
            if (reason.empty())
                reason = "no memory for a TLS connection";
            return nullptr;
        }
        // Passing the same BIO twice hands over a single reference, so it is freed once, with the
        // connection.
        SSL_set_bio(ssl, ends, ends);
        // Records are read in as large pieces as the input holds, not header and body
        // apart.
        SSL_set_read_ahead(ssl, 1);
        return session;
    }
    reason = TakeOpenSslErrors();
    if (reason.empty())
        reason = "the TLS connection cannot be set up";
    SSL_free(ssl);
    return nullptr;
}

Session::Session(SSL* ssl)
    : ssl_(ssl)
{
    SSL_set_app_data(ssl_, this);
}

Session::~Session()
{
    // The destructor's body runs before the members are destroyed, so the BIO freed here still
    // refers to live queues. Freeing sends no close_notify; that takes SendCloseNotify beforehand.
    SSL_free(ssl_);
}

Session* Session::FromSsl(SSL* ssl)
{
    return static_cast<Session*>(SSL_get_app_data(ssl));
}

bool Session::Feed(const void* data, unsigned int size)
{
    if (size == 0)
        return true;
    SmartHeap::_Block* block = SmartHeap::Alloc(size);
    if (block == nullptr)
        return false;
    std::memcpy(block, data, size);
    // Push frees the block itself when it fails, so it must not be freed again here.
    return input_.Push(block, size);
}

bool Session::Feed(SmartHeap::_Block* block, unsigned int size)
{
    return input_.Push(block, size);
}

Session::Progress Session::Handshake()
{
    // Failure is tested first, so a session that broke after its handshake reports Failed and not
    // Established.
    if (failed_)
        return Progress::Failed;
    if (established_)
        return Progress::Established;
    ClearOpenSslErrors();
    const int result = SSL_do_handshake(ssl_);
    if (result == 1) {
        established_ = true;
        ReadPeerDetails();
        return Progress::Established;
    }
    const int error = SSL_get_error(ssl_, result);
    // The input ran dry, which is normal between flights. The output may hold records by now, such
    // as the client's hello, and the peer answers only once they are sent.
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
        ClearOpenSslErrors();
        return Progress::InProgress;
    }
    FailFromSsl(result, "the handshake failed");
    return Progress::Failed;
}

Session::ReadResult Session::Read(void* buffer, unsigned int capacity, unsigned int& got)
{
    got = 0;
    if (failed_)
        return ReadResult::Failed;
    if (peerClosed_)
        return ReadResult::PeerClosed;
    // Nothing fed and nothing buffered in the connection (neither decrypted data nor
    // bytes of a record read ahead): once the handshake is done a read could only ask
    // for more, so OpenSSL is not called. This is the read that ends every receive.
    if (established_ && input_.Pending() == 0 && SSL_has_pending(ssl_) == 0)
        return ReadResult::NeedMore;
    ClearOpenSslErrors();
    const int result = SSL_read(ssl_, buffer, static_cast<int>(capacity));
    if (result > 0) {
        // One call returns the data of at most one record, so a caller repeats it until NeedMore.
        got = static_cast<unsigned int>(result);
        return ReadResult::Data;
    }
    switch (SSL_get_error(ssl_, result)) {
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
        ClearOpenSslErrors();
        return ReadResult::NeedMore;
    case SSL_ERROR_ZERO_RETURN:
        // Only the receiving direction ends here: Write does not look at this flag, so data can
        // still be sent.
        peerClosed_ = true;
        return ReadResult::PeerClosed;
    default:
        FailFromSsl(result, "reading a record failed");
        return ReadResult::Failed;
    }
}

bool Session::Write(const void* data, unsigned int size)
{
    // A refusal here records no failure; only the two failing paths below do.
    if (failed_ || closeNotifySent_ || !established_)
        return false;
    ClearOpenSslErrors();
    // The output takes everything at once; room for it all, with each record's
    // header and tag, is made first so that the records go out in one block.
    constexpr unsigned int RecordData = 16 * 1024;
    constexpr unsigned int RecordOverhead = 64;
    // For 40000 bytes, 40000 / 16384 + 1 gives 3 records and 192 bytes of overhead, so 40192 are
    // reserved. A TLS 1.3 record with a 16-byte tag adds 22 bytes, within the 64. Should the
    // estimate fall short, the output just goes on in another block.
    if (!output_.Reserve(size + (size / RecordData + 1) * RecordOverhead)) {
        Fail("no memory for the records to send");
        return false;
    }
    const int result = SSL_write(ssl_, data, static_cast<int>(size));
    if (result == static_cast<int>(size))
        return true;
    FailFromSsl(result, "encrypting failed");
    return false;
}

bool Session::SendCloseNotify()
{
    if (failed_ || closeNotifySent_)
        return false;
    ClearOpenSslErrors();
    // 0 (sent, the peer's not yet seen) and 1 (both seen) both mean it is queued.
    const int result = SSL_shutdown(ssl_);
    ClearOpenSslErrors();
    // OpenSSL refuses a shutdown in the middle of a handshake. That does not fail the session, and
    // a later call may try again.
    if (result < 0)
        return false;
    closeNotifySent_ = true;
    return true;
}

unsigned int Session::PendingOutput() const
{
    return static_cast<unsigned int>(output_.Pending());
}

unsigned int Session::TakeOutput(void* buffer, unsigned int capacity)
{
    // Checked for the whole queue up front, because a block once taken cannot be put back. With
    // 300 bytes pending and room for 200, nothing is taken; otherwise the loop cannot run past the
    // buffer.
    if (output_.Pending() > capacity)
        return 0;
    unsigned int taken = 0;
    while (output_.Pending() > 0) {
        unsigned int size = 0;
        SmartHeap::_Block* block = output_.Take(size);
        std::memcpy(static_cast<char*>(buffer) + taken, block, size);
        SmartHeap::Free(block);
        taken += size;
    }
    return taken;
}

SmartHeap::_Block* Session::TakeOutputBlock(unsigned int& size)
{
    return output_.Take(size);
}

void Session::Fail(const std::string& reason)
{
    // The first reason stays, since later errors are often only its consequences.
    if (failed_)
        return;
    failed_ = true;
    failureReason_ = reason;
}

void Session::FailFromSsl(int result, const char* what)
{
    // Must come before the errors are taken: SSL_get_error looks at the same queue to tell a
    // protocol error from a lost connection.
    const int error = SSL_get_error(ssl_, result);
    std::string reason = TakeOpenSslErrors();
    if (reason.empty())
        reason = error == SSL_ERROR_SYSCALL ? std::string(what) + ": the connection's data ended unexpectedly"
                                            : std::string(what);
    verifyResult_ = SSL_get_verify_result(ssl_);
    // A bad verification result is named beside OpenSSL's own text. With verification off the
    // result of the handshake persists, so it is also appended to a later, unrelated failure.
    if (verifyResult_ != X509_V_OK) {
        reason += "; verification: ";
        reason += X509_verify_cert_error_string(verifyResult_);
    }
    Fail(reason);
}

void Session::ReadPeerDetails()
{
    version_ = SSL_get_version(ssl_);
    const unsigned char* protocol = nullptr;
    unsigned int length = 0;
    SSL_get0_alpn_selected(ssl_, &protocol, &length);
    // The name is not zero-terminated and belongs to the connection, hence the copy by length. It
    // stays empty when no protocol was agreed.
    if (protocol != nullptr)
        alpn_.assign(reinterpret_cast<const char*>(protocol), length);
    // A borrowed pointer, not to be freed here.
    if (X509* certificate = SSL_get0_peer_certificate(ssl_))
        peerSubject_ = SubjectText(certificate);
    // OpenSSL also reports X509_V_OK when the peer sent no certificate, so this value alone does
    // not show that there was one.
    verifyResult_ = SSL_get_verify_result(ssl_);
}

} // namespace Halvrin::Network::Tls::Impl
