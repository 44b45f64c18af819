// One link's TLS state: an OpenSSL connection between two queues of blocks. The
// filter hands it the blocks the socket received and takes the blocks of records to
// be sent; the session never touches a link, so it can be driven by anything that
// moves bytes (the filter, a fuzzer). Not locked: its link's lock guards it.
#pragma once

#include <openssl/ssl.h>

#include <string>

#include "BlockBio.h"

namespace Halvrin::Network::Tls::Impl {

struct SessionSettings {
    bool server = false;
    bool verifyPeer = true;
    std::string serverName; // checked against the certificate; sent as SNI when a host name
    std::string alpnWire; // a client's offer, in the wire form
};

class Session {
public:
    enum class Progress { InProgress, Established, Failed };
    enum class ReadResult { Data, NeedMore, PeerClosed, Failed };

    // Null with `reason` set when OpenSSL cannot make the connection.
    static Session* Create(SSL_CTX* context, const SessionSettings& settings, std::string& reason);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // The peer's bytes, as received: a copy of `data`, or the first `size` bytes of
    // `block`, whose use the session takes over (and gives back once they have been
    // read). False when no memory was left for them.
    bool Feed(const void* data, unsigned int size);
    bool Feed(System::SmartHeap::_Block* block, unsigned int size);

    // Moves the handshake on with what has been fed; a client's first call makes its
    // hello. Established once, when it completes (the peer's details are read then);
    // Failed with the reason stored.
    Progress Handshake();

    // Decrypts into `buffer`: Data with `got` bytes, NeedMore when what was fed holds
    // no complete record of data, PeerClosed once the peer's close_notify has been
    // read (after all data before it), Failed with the reason stored.
    ReadResult Read(void* buffer, unsigned int capacity, unsigned int& got);

    // Encrypts all of `data`. False with the reason stored when the session can no
    // longer send (failed, or close_notify sent).
    bool Write(const void* data, unsigned int size);

    // Queues close_notify. False when it was queued before or the session failed.
    bool SendCloseNotify();

    // What is to be sent to the peer: how much, and taking it, as a copy (all of it
    // when `capacity` is at least PendingOutput, otherwise nothing) or block by block
    // (null when nothing is left; the caller takes over the block's use).
    unsigned int PendingOutput() const;
    unsigned int TakeOutput(void* buffer, unsigned int capacity);
    System::SmartHeap::_Block* TakeOutputBlock(unsigned int& size);

    bool Established() const { return established_; }
    bool Failed() const { return failed_; }
    bool PeerClosed() const { return peerClosed_; }
    bool CloseNotifySent() const { return closeNotifySent_; }

    // Set once when the handshake completes, never changed afterwards.
    const std::string& Version() const { return version_; }
    const std::string& AlpnProtocol() const { return alpn_; }
    const std::string& PeerSubject() const { return peerSubject_; }
    long VerifyResult() const { return verifyResult_; }
    // Set once, by the first failure.
    const std::string& FailureReason() const { return failureReason_; }

    // Records a failure that came from outside OpenSSL (a time limit, no memory).
    void Fail(const std::string& reason);

    // The session of an OpenSSL connection made by Create.
    static Session* FromSsl(SSL* ssl);
    // Set by the filter, read by the callbacks that OpenSSL makes with only the
    // connection in hand (a server's choice of application protocol).
    void* owner = nullptr;

private:
    explicit Session(SSL* ssl);
    // Records the reason of a failed OpenSSL call whose result was `result`.
    void FailFromSsl(int result, const char* what);
    void ReadPeerDetails();

    // Declared before the connection, whose BIO refers to them, so they outlive it.
    InputQueue input_;
    OutputQueue output_;
    SSL* ssl_;
    bool established_ = false;
    bool failed_ = false;
    bool peerClosed_ = false;
    bool closeNotifySent_ = false;
    std::string version_;
    std::string alpn_;
    std::string peerSubject_;
    long verifyResult_ = 0;
    std::string failureReason_;
};

} // namespace Halvrin::Network::Tls::Impl
