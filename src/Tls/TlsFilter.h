// The TLS filter: one network filter whose four hooks run a Session per link. The
// session rides on the link as an attribute (LinkState), so it lives as long as the
// link, and the per-link functions of the interface find it from the link alone.
#pragma once

#include <openssl/ssl.h>

#include <string>

#include "HandshakeWatch.h"
#include "Network/Tls.h"
#include "Session.h"

namespace Halvrin::System::SmartHeap {
struct _Block;
} // namespace Halvrin::System::SmartHeap

namespace Halvrin::Network::Tls::Impl {

class Config;
class TlsFilter;

// What a link of a TLS filter carries. Only touched with the link's lock held.
struct LinkState {
    Session* session = nullptr;
    TlsFilter* filter = nullptr;
};

// The link's state, or null when no TLS filter serves it. Call with the link's lock
// held.
LinkState* FindLinkState(Link::_Handle* link);

class TlsFilter {
public:
    // Null with the reason stored in the configuration when it cannot make a side.
    static TlsFilter* Create(Config& config);
    // The filter made by Create behind a network filter handle, or null.
    static TlsFilter* FromHandle(Filter::_Handle* handle);
    ~TlsFilter();
    TlsFilter(const TlsFilter&) = delete;
    TlsFilter& operator=(const TlsFilter&) = delete;

    Filter::_Handle* Handle() const { return filter_; }

    // Sends the blocks of records the session has for the peer towards the socket.
    // (A record without memory for its block failed in OpenSSL already: the session
    // reports it as the failure of the call that wrote it.)
    void Flush(Link::_Handle* link, Session& session);

    // Ends a link whose TLS failed in OpenSSL: the failure is reported, the alert the
    // session made goes out, then the link closes.
    void FailLink(Link::_Handle* link, Session& session);
    // Ends a link for a failure found outside OpenSSL: reported, and closed at once.
    void AbortLink(Link::_Handle* link, Session& session, const std::string& reason);

    // A server's choice among the client's application protocols.
    int SelectAlpn(const unsigned char** chosen, unsigned char* chosenLength, const unsigned char* offered,
        unsigned int offeredLength) const;

private:
    TlsFilter(Filter::_Handle* filter, SSL_CTX* context, const Config& config);

    static void Opened(Filter::_Handle* next, Link::_Handle* link, void* self);
    static void Closed(Filter::_Handle* prev, Link::_Handle* link, void* self);
    static void Closing(Filter::_Handle* prev, Link::_Handle* link, void* self);
    static void Send(
        Filter::_Handle* prev, Link::_Handle* link, System::SmartHeap::_Block* block, unsigned int size, void* self);
    static void Received(
        Filter::_Handle* next, Link::_Handle* link, System::SmartHeap::_Block* block, unsigned int size, void* self);
    static void HandshakeExpired(Link::_Handle* link, void* self);

    void Open(Link::_Handle* link);
    void Receive(Filter::_Handle* next, Link::_Handle* link, LinkState& state, unsigned int fed);
    // Decrypts what the session holds after `fed` more bytes and passes it on; false
    // when the link ended or failed meanwhile. `passedOn` tells whether anything went
    // to the next filter.
    bool PassOnData(Filter::_Handle* next, Link::_Handle* link, Session& session, unsigned int fed, bool& passedOn);
    void PassOnEnd(Filter::_Handle* next, Link::_Handle* link);
    void ReportFailure(Link::_Handle* link, const Session& session);

    Filter::_Handle* filter_;
    SSL_CTX* context_;
    SessionSettings settings_;
    std::string serverAlpnWire_;
    unsigned int handshakeTimeLimit_;
    bool answerCloseNotify_;
    Tls::FailureCallback onFailure_;
    void* onFailureData_;
    HandshakeWatch watch_;
};

} // namespace Halvrin::Network::Tls::Impl
