#include "TlsFilter.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_map>

#include "Network/Filter.h"
#include "Network/FilterExtensions.h"
#include "Network/Link.h"
#include "Network/LinkExtensions.h"
#include "System/Diagnostics.h"
#include "System/SmartHeap.h"
#include "TlsConfig.h"

namespace Halvrin::Network::Tls::Impl {
namespace SmartHeap = System::SmartHeap;

namespace {

constexpr const char* LinkStateAttribute = "Halvrin.Tls";
// The size of the receives the filter posts itself: during the handshake, and after a
// receive that gave the program nothing.
constexpr unsigned int ReceiveSize = 64 * 1024;
// The most one receive can add to what the session can decrypt at once: a record of
// TLS 1.2 carries up to 16 KiB of data in up to 18 KiB, and a part of one may be
// waiting from the receive before.
constexpr unsigned int LargestRecord = 16 * 1024 + 2048;
// An alert after a failure is a few bytes: a link that has more than this still
// queued is not waited for, since a peer that does not read would keep it open.
constexpr unsigned long long AlertRoom = 256;

std::mutex registryLock;
std::unordered_map<Filter::_Handle*, TlsFilter*> registry;

void ReleaseLinkState(Link::_Handle*, void* data)
{
    auto* state = static_cast<LinkState*>(data);
    delete state->session;
    delete state;
}

// Asks for the next bytes. A link that is closing or has ended answers NotStarted,
// which is fine; any other refusal would leave the link silent for good.
void ReceiveMore(Link::_Handle* link)
{
    if (!Link::Recv(link, ReceiveSize) && System::Diagnostics::GetLastError() != ErrorCode::NotStarted)
        Link::Close(link);
}

int SelectAlpnOfSession(SSL* ssl, const unsigned char** chosen, unsigned char* chosenLength,
    const unsigned char* offered, unsigned int offeredLength, void*)
{
    const Session* session = Session::FromSsl(ssl);
    if (session == nullptr || session->owner == nullptr)
        return SSL_TLSEXT_ERR_NOACK;
    return static_cast<const TlsFilter*>(session->owner)->SelectAlpn(chosen, chosenLength, offered, offeredLength);
}

} // namespace

LinkState* FindLinkState(Link::_Handle* link)
{
    void* value = nullptr;
    if (!Link::FindAttribute(link, LinkStateAttribute, &value))
        return nullptr;
    return static_cast<LinkState*>(value);
}

TlsFilter* TlsFilter::Create(Config& config)
{
    if (!config.ReadyForFilter())
        return nullptr;
    Filter::_Handle* filter = Filter::CreateHandle();
    if (filter == nullptr)
        throw std::bad_alloc();
    SSL_CTX_up_ref(config.Context());
    TlsFilter* made = nullptr;
    try {
        made = new TlsFilter(filter, config.Context(), config);
        std::lock_guard<std::mutex> guard(registryLock);
        registry.emplace(filter, made);
    } catch (...) {
        if (made != nullptr)
            delete made;
        else {
            SSL_CTX_free(config.Context());
            Filter::DestroyHandle(filter);
        }
        throw;
    }
    if (config.GetRole() == Role::Server && !config.AlpnWire().empty())
        SSL_CTX_set_alpn_select_cb(config.Context(), &SelectAlpnOfSession, nullptr);
    config.Freeze();
    return made;
}

TlsFilter::TlsFilter(Filter::_Handle* filter, SSL_CTX* context, const Config& config)
    : filter_(filter)
    , context_(context)
    , handshakeTimeLimit_(config.HandshakeTimeLimit())
    , answerCloseNotify_(config.AnswerCloseNotify())
    , onFailure_(config.OnFailure())
    , onFailureData_(config.OnFailureData())
    , watch_(&TlsFilter::HandshakeExpired, this)
{
    settings_.server = config.GetRole() == Role::Server;
    settings_.verifyPeer = !settings_.server && !config.Insecure();
    settings_.serverName = config.ServerName();
    if (settings_.server)
        serverAlpnWire_ = config.AlpnWire();
    else
        settings_.alpnWire = config.AlpnWire();
    Filter::SetOnLinkOpened(filter_, &TlsFilter::Opened, this);
    Filter::SetOnLinkClosed(filter_, &TlsFilter::Closed, this);
    Filter::SetOnLinkClosing(filter_, &TlsFilter::Closing, this);
    Filter::SetOnSend(filter_, &TlsFilter::Send, this);
    Filter::SetOnReceived(filter_, &TlsFilter::Received, this);
}

TlsFilter::~TlsFilter()
{
    {
        std::lock_guard<std::mutex> guard(registryLock);
        registry.erase(filter_);
    }
    Filter::DestroyHandle(filter_);
    SSL_CTX_free(context_);
}

TlsFilter* TlsFilter::FromHandle(Filter::_Handle* handle)
{
    std::lock_guard<std::mutex> guard(registryLock);
    const auto found = registry.find(handle);
    return found == registry.end() ? nullptr : found->second;
}

int TlsFilter::SelectAlpn(const unsigned char** chosen, unsigned char* chosenLength, const unsigned char* offered,
    unsigned int offeredLength) const
{
    if (serverAlpnWire_.empty())
        return SSL_TLSEXT_ERR_NOACK;
    unsigned char* picked = nullptr;
    // The server's list comes first, so its order of preference decides.
    if (SSL_select_next_proto(&picked, chosenLength, reinterpret_cast<const unsigned char*>(serverAlpnWire_.data()),
            static_cast<unsigned int>(serverAlpnWire_.size()), offered, offeredLength)
        != OPENSSL_NPN_NEGOTIATED)
        return SSL_TLSEXT_ERR_NOACK;
    *chosen = picked;
    return SSL_TLSEXT_ERR_OK;
}

void TlsFilter::Flush(Link::_Handle* link, Session& session)
{
    Filter::_Handle* const prev = Filter::GetPrev(filter_);
    // The records were written into blocks of their own: each goes on as it is.
    unsigned int size = 0;
    while (SmartHeap::_Block* block = session.TakeOutputBlock(size))
        Filter::DoOnSend(prev, link, block, size);
}

void TlsFilter::ReportFailure(Link::_Handle* link, const Session& session)
{
    if (onFailure_ != nullptr)
        onFailure_(link, session.FailureReason().c_str(), onFailureData_);
}

void TlsFilter::AbortLink(Link::_Handle* link, Session& session, const std::string& reason)
{
    const bool first = !session.Failed();
    session.Fail(reason);
    watch_.Forget(link);
    if (first)
        ReportFailure(link, session);
    Link::Close(link);
}

void TlsFilter::FailLink(Link::_Handle* link, Session& session)
{
    watch_.Forget(link);
    ReportFailure(link, session);
    Flush(link, session);
    // The alert is queued; a peer that reads gets it before the close.
    if (Link::GetQueuedBytes(link) <= AlertRoom)
        Link::CloseWhenSent(link);
    else
        Link::Close(link);
}

void TlsFilter::Opened(Filter::_Handle*, Link::_Handle* link, void* self)
{
    static_cast<TlsFilter*>(self)->Open(link);
}

void TlsFilter::Open(Link::_Handle* link)
{
    std::string reason;
    Session* session = Session::Create(context_, settings_, reason);
    if (session == nullptr) {
        // The program never hears of a link it could not use.
        Link::Close(link);
        return;
    }
    session->owner = this;
    LinkState* state = nullptr;
    try {
        state = new LinkState { session, this };
    } catch (...) {
        delete session;
        throw;
    }
    const Link::ReleaseFunction release = &ReleaseLinkState;
    if (!Link::AddAttribute(link, LinkStateAttribute, state, release, state)) {
        // Another TLS filter serves the link already (or no memory was left).
        ReleaseLinkState(link, state);
        Link::Close(link);
        return;
    }
    if (!settings_.server) {
        if (session->Handshake() == Session::Progress::Failed) {
            FailLink(link, *session);
            return;
        }
        Flush(link, *session);
    }
    if (handshakeTimeLimit_ != 0 && !watch_.Watch(link, std::chrono::milliseconds(handshakeTimeLimit_))) {
        AbortLink(link, *session, "the handshake's time limit cannot be watched");
        return;
    }
    // The program has not been told of the link, so nobody else asks for its bytes.
    ReceiveMore(link);
}

void TlsFilter::Closed(Filter::_Handle* prev, Link::_Handle* link, void* self)
{
    auto* filter = static_cast<TlsFilter*>(self);
    filter->watch_.Forget(link);
    // A connection that ended (the peer's end, a reset, a close) before the handshake
    // completed never reached the program: the failure callback is its only trace.
    LinkState* state = FindLinkState(link);
    if (state != nullptr && state->filter == filter && !state->session->Established() && !state->session->Failed()) {
        state->session->Fail("the connection ended before the handshake completed");
        filter->ReportFailure(link, *state->session);
    }
    Filter::DoOnLinkClosed(prev, link);
}

void TlsFilter::Closing(Filter::_Handle* prev, Link::_Handle* link, void* self)
{
    auto* filter = static_cast<TlsFilter*>(self);
    LinkState* state = FindLinkState(link);
    // The program closes the link: close_notify goes into the queue now, while the
    // socket can still write it, so that the peer sees a complete stream rather than a
    // truncation. Nothing waits for it: when the queue before it is empty it reaches
    // the socket's buffer at once and leaves before the end of the connection,
    // otherwise it is dropped with the rest of the queue, as a peer that does not read
    // must not hold the close up.
    if (state != nullptr && state->filter == filter && state->session->Established()
        && state->session->SendCloseNotify())
        filter->Flush(link, *state->session);
    Filter::DoOnLinkClosing(prev, link);
}

void TlsFilter::Send(Filter::_Handle*, Link::_Handle* link, SmartHeap::_Block* block, unsigned int size, void* self)
{
    auto* filter = static_cast<TlsFilter*>(self);
    LinkState* state = FindLinkState(link);
    if (state == nullptr || state->filter != filter || !state->session->Established()
        || state->session->CloseNotifySent() || state->session->Failed()) {
        // Nothing can go out in clear on a TLS link; after close_notify nothing may go
        // out at all.
        SmartHeap::Free(block);
        return;
    }
    Session& session = *state->session;
    const bool written = session.Write(block, size);
    SmartHeap::Free(block);
    if (!written) {
        filter->FailLink(link, session);
        return;
    }
    filter->Flush(link, session);
}

void TlsFilter::Received(
    Filter::_Handle* next, Link::_Handle* link, SmartHeap::_Block* block, unsigned int size, void* self)
{
    auto* filter = static_cast<TlsFilter*>(self);
    LinkState* state = FindLinkState(link);
    if (state == nullptr || state->filter != filter || state->session->Failed() || state->session->PeerClosed()) {
        // The opened event never passed this filter, or the stream has ended: what
        // comes now goes nowhere.
        SmartHeap::Free(block);
        return;
    }
    // The session reads the records straight out of the block, and gives the
    // event's use of it back once it has.
    if (!state->session->Feed(block, size)) {
        filter->AbortLink(link, *state->session, "no memory for the received records");
        return;
    }
    filter->Receive(next, link, *state, size);
}

void TlsFilter::Receive(Filter::_Handle* next, Link::_Handle* link, LinkState& state, unsigned int fed)
{
    Session& session = *state.session;
    bool passedOn = false;
    if (!session.Established()) {
        const Session::Progress progress = session.Handshake();
        if (progress == Session::Progress::Failed) {
            FailLink(link, session);
            return;
        }
        Flush(link, session);
        if (progress == Session::Progress::InProgress) {
            ReceiveMore(link);
            return;
        }
        watch_.Forget(link);
        // The program hears of the link now, and asks for its bytes from here on.
        Filter::DoOnLinkOpened(next, link);
        passedOn = true;
    }
    if (!PassOnData(next, link, session, fed, passedOn))
        return;
    if (!passedOn)
        ReceiveMore(link);
}

bool TlsFilter::PassOnData(
    Filter::_Handle* next, Link::_Handle* link, Session& session, unsigned int fed, bool& passedOn)
{
    for (;;) {
        // One block for everything this receive made readable, so that the program
        // gets one delivery per receive and keeps as many receives posted as before.
        // Data is never longer than the records it came in.
        SmartHeap::_Block* plain = SmartHeap::Alloc(fed + LargestRecord);
        if (plain == nullptr) {
            AbortLink(link, session, "no memory for the decrypted data");
            return false;
        }
        const unsigned int capacity = SmartHeap::GetSize(plain);
        unsigned int filled = 0;
        Session::ReadResult result = Session::ReadResult::NeedMore;
        while (filled < capacity) {
            unsigned int got = 0;
            result = session.Read(reinterpret_cast<char*>(plain) + filled, capacity - filled, got);
            if (result != Session::ReadResult::Data)
                break;
            filled += got;
        }
        if (filled > 0) {
            Filter::DoOnReceived(next, link, plain, filled);
            passedOn = true;
        } else {
            SmartHeap::Free(plain);
        }
        // Whatever reading made for the peer (a key update's answer, an alert).
        Flush(link, session);
        switch (result) {
        case Session::ReadResult::Data:
            // The block filled up: more is waiting.
            continue;
        case Session::ReadResult::NeedMore:
            return true;
        case Session::ReadResult::PeerClosed:
            if (answerCloseNotify_ && session.SendCloseNotify())
                Flush(link, session);
            PassOnEnd(next, link);
            passedOn = true;
            return false;
        case Session::ReadResult::Failed:
            FailLink(link, session);
            return false;
        }
    }
}

void TlsFilter::PassOnEnd(Filter::_Handle* next, Link::_Handle* link)
{
    // An empty received event is the end of the stream; it needs a block all the same.
    SmartHeap::_Block* carrier = SmartHeap::Alloc(1);
    if (carrier == nullptr) {
        Link::Close(link);
        return;
    }
    Filter::DoOnReceived(next, link, carrier, 0);
}

void TlsFilter::HandshakeExpired(Link::_Handle* link, void* self)
{
    auto* filter = static_cast<TlsFilter*>(self);
    // The link's lock, which every hook holds: the handshake cannot move on while
    // this decides.
    Link::LockReadStream(link);
    LinkState* state = FindLinkState(link);
    if (state != nullptr && state->filter == filter && !state->session->Established() && !state->session->Failed()) {
        filter->AbortLink(link, *state->session,
            "the handshake did not complete within " + std::to_string(filter->handshakeTimeLimit_) + " ms");
    }
    Link::UnlockReadStream(link);
}

} // namespace Halvrin::Network::Tls::Impl
