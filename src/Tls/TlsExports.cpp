// The exported functions of Network/Tls.h: handle checks, the last error, and the
// link's lock around everything that reads or changes a link's TLS state.
#include <new>
#include <string>

#include "Network/Link.h"
#include "Network/LinkExtensions.h"
#include "Network/Tls.h"
#include "System/Diagnostics.h"
#include "TlsConfig.h"
#include "TlsFilter.h"

namespace Halvrin::Network::Tls {
namespace {

using Impl::LinkState;

// Functions here leave a code on success as well as on failure, so a caller can tell a plain false
// or empty answer from an error. Calls into the link layer can store codes of their own, so the
// order in which this runs relative to them decides what the caller reads.
void SetLastError(ErrorCode::Type code)
{
    System::Diagnostics::SetLastError(code);
}

// The cast checks nothing: the handle must come from CreateConfig and not have gone to
// DestroyConfig yet. The callers test for null themselves.
Impl::Config* ConfigOf(_Config* config)
{
    return reinterpret_cast<Impl::Config*>(config);
}

// Runs `action` with the config, or stores InvalidHandle and gives `failed`.
// `action` gives true for success, false with the config's error set (Failed).
template <class Action> bool WithConfig(_Config* handle, Action action, bool contextSetting)
{
    Impl::Config* config = ConfigOf(handle);
    if (config == nullptr) {
        SetLastError(ErrorCode::InvalidHandle);
        return false;
    }
    // Context settings live in the SSL_CTX, which a filter shares by reference, so they are
    // refused once TlsFilter::Create has frozen the configuration. Settings passed with false are
    // copied by the filter's constructor, so a later change reaches only filters made afterwards.
    if (contextSetting && config->Frozen()) {
        config->SetError("a filter made from this configuration shares this setting; make a new configuration");
        SetLastError(ErrorCode::AlreadyStarted);
        return false;
    }
    const bool done = action(*config);
    SetLastError(done ? ErrorCode::Success : ErrorCode::Failed);
    return done;
}

// The link's TLS state with the link's lock held for the life of the guard. Letting go
// of the lock stores a last error of its own, so the guard stores the call's code after
// it, when it ends.
class LockedLink {
public:
    explicit LockedLink(Link::_Handle* link)
        : link_(link)
    {
        // The lock comes before the lookup because FindLinkState and the state it returns may only
        // be used under it. The link must not be null; callers check that first.
        Link::LockReadStream(link_);
        state_ = Impl::FindLinkState(link_);
        code_ = state_ != nullptr ? ErrorCode::Success : ErrorCode::NotFound;
    }
    ~LockedLink()
    {
        Link::UnlockReadStream(link_);
        SetLastError(code_);
    }
    LockedLink(const LockedLink&) = delete;
    LockedLink& operator=(const LockedLink&) = delete;

    LinkState* State() const { return state_; }
    // The last error the call leaves.
    void Result(ErrorCode::Type code) { code_ = code; }

private:
    Link::_Handle* link_;
    LinkState* state_ = nullptr;
    // Starts as Success or NotFound from the lookup, so a caller that finds no state can simply
    // return. Result replaces it when the call fails for another reason.
    ErrorCode::Type code_;
};

// Static storage, so the getters can hand it out on failure and their callers need no null check.
const char* const Empty = "";

// One of the set-once strings of the link's session, or empty.
template <class Read> const char* LinkText(Link::_Handle* link, Read read)
{
    if (link == nullptr) {
        SetLastError(ErrorCode::InvalidHandle);
        return Empty;
    }
    LockedLink locked(link);
    if (locked.State() == nullptr)
        return Empty;
    // The pointer leads into the session's own string and outlives the lock taken here. It is
    // valid only while the link keeps its TLS state, since the session is deleted when that
    // attribute is released.
    return read(*locked.State()->session).c_str();
}

// Sends close_notify on an established link, then ends it with `end`.
bool EndWithCloseNotify(Link::_Handle* link, bool (*end)(Link::_Handle*))
{
    if (link == nullptr) {
        SetLastError(ErrorCode::InvalidHandle);
        return false;
    }
    {
        LockedLink locked(link);
        LinkState* state = locked.State();
        if (state == nullptr)
            return false;
        Impl::Session& session = *state->session;
        // When the handshake is not complete or close_notify is refused, `end` is not called and
        // the link stays as it was; the caller gets NotStarted.
        if (!session.Established() || !session.SendCloseNotify()) {
            locked.Result(ErrorCode::NotStarted);
            return false;
        }
        // SendCloseNotify only leaves a record in the session. Flush must pass it towards the
        // socket before `end` stops the sending, or the peer would see a truncated stream.
        state->filter->Flush(link, session);
    }
    return end(link);
}

} // namespace

_Config* CreateConfig(Role role)
{
    if (role != Role::Client && role != Role::Server) {
        SetLastError(ErrorCode::InvalidArgument);
        return nullptr;
    }
    std::string reason;
    Impl::Config* config = nullptr;
    try {
        config = Impl::Config::Create(role, reason);
    } catch (const std::bad_alloc&) {
        SetLastError(ErrorCode::OutOfMemory);
        return nullptr;
    }
    SetLastError(config != nullptr ? ErrorCode::Success : ErrorCode::Failed);
    return reinterpret_cast<_Config*>(config);
}

void DestroyConfig(_Config* config)
{
    // Filters made from the configuration keep working: each holds its own reference to the
    // SSL_CTX and copies of the other settings. Deleting null does nothing, so a null handle also
    // gives Success.
    delete ConfigOf(config);
    SetLastError(ErrorCode::Success);
}

bool SetCertificateChainFile(_Config* config, const char* path)
{
    // Checked before WithConfig, so a null path on a frozen configuration gives InvalidArgument,
    // not AlreadyStarted. If both arguments are null, the handle wins and the code is
    // InvalidHandle.
    if (path == nullptr) {
        SetLastError(config == nullptr ? ErrorCode::InvalidHandle : ErrorCode::InvalidArgument);
        return false;
    }
    return WithConfig(
        config, [&](Impl::Config& c) { return c.SetCertificateChainFile(path); }, true);
}

bool SetPrivateKeyFile(_Config* config, const char* path)
{
    if (path == nullptr) {
        SetLastError(config == nullptr ? ErrorCode::InvalidHandle : ErrorCode::InvalidArgument);
        return false;
    }
    return WithConfig(
        config, [&](Impl::Config& c) { return c.SetPrivateKeyFile(path); }, true);
}

bool SetCertificateChainPem(_Config* config, const char* pem, unsigned int size)
{
    if (pem == nullptr || size == 0) {
        SetLastError(config == nullptr ? ErrorCode::InvalidHandle : ErrorCode::InvalidArgument);
        return false;
    }
    return WithConfig(
        config, [&](Impl::Config& c) { return c.SetCertificateChainPem(pem, size); }, true);
}

bool SetPrivateKeyPem(_Config* config, const char* pem, unsigned int size)
{
    if (pem == nullptr || size == 0) {
        SetLastError(config == nullptr ? ErrorCode::InvalidHandle : ErrorCode::InvalidArgument);
        return false;
    }
    return WithConfig(
        config, [&](Impl::Config& c) { return c.SetPrivateKeyPem(pem, size); }, true);
}

bool SetTrustedCaFile(_Config* config, const char* path)
{
    if (path == nullptr) {
        SetLastError(config == nullptr ? ErrorCode::InvalidHandle : ErrorCode::InvalidArgument);
        return false;
    }
    return WithConfig(
        config, [&](Impl::Config& c) { return c.SetTrustedCaFile(path); }, true);
}

bool SetTrustedCaDirectory(_Config* config, const char* path)
{
    if (path == nullptr) {
        SetLastError(config == nullptr ? ErrorCode::InvalidHandle : ErrorCode::InvalidArgument);
        return false;
    }
    return WithConfig(
        config, [&](Impl::Config& c) { return c.SetTrustedCaDirectory(path); }, true);
}

bool SetServerName(_Config* handle, const char* name)
{
    Impl::Config* config = ConfigOf(handle);
    if (config == nullptr) {
        SetLastError(ErrorCode::InvalidHandle);
        return false;
    }
    // The role is tested before the name, so a server configuration gets NotSupported even with a
    // null name. There is no frozen check because each filter copies the name when it is made.
    if (config->GetRole() != Role::Client) {
        SetLastError(ErrorCode::NotSupported);
        return false;
    }
    if (name == nullptr || name[0] == '\0') {
        SetLastError(ErrorCode::InvalidArgument);
        return false;
    }
    config->SetServerName(name);
    SetLastError(ErrorCode::Success);
    return true;
}

bool SetAlpnProtocols(_Config* handle, const char* protocols)
{
    Impl::Config* config = ConfigOf(handle);
    if (config == nullptr) {
        SetLastError(ErrorCode::InvalidHandle);
        return false;
    }
    // Allowed on a frozen configuration: each filter keeps its own copy of the list, and the
    // server's selection callback finds the filter through the session rather than through the
    // shared context.
    if (protocols == nullptr || !config->SetAlpnProtocols(protocols)) {
        SetLastError(ErrorCode::InvalidArgument);
        return false;
    }
    SetLastError(ErrorCode::Success);
    return true;
}

bool SetVersions(_Config* handle, Version lowest, Version highest)
{
    Impl::Config* config = ConfigOf(handle);
    if (config == nullptr) {
        SetLastError(ErrorCode::InvalidHandle);
        return false;
    }
    const auto known = [](Version version) { return version == Version::Tls12 || version == Version::Tls13; };
    // Equal bounds pass and pin one version; Tls13 as lowest with Tls12 as highest is refused. The
    // comparison relies on the enum's values rising with the version.
    if (!known(lowest) || !known(highest) || static_cast<unsigned int>(lowest) > static_cast<unsigned int>(highest)) {
        SetLastError(ErrorCode::InvalidArgument);
        return false;
    }
    return WithConfig(
        handle, [&](Impl::Config& c) { return c.SetVersions(lowest, highest); }, true);
}

bool SetHandshakeTimeLimit(_Config* config, unsigned int milliseconds)
{
    // The comma drops the setter's result and yields true, so this fails only on a null handle. A
    // limit of 0 means the filter does not watch the handshake at all; 5000 ends a link whose
    // handshake takes longer than five seconds.
    return WithConfig(
        config, [&](Impl::Config& c) { return c.SetHandshakeTimeLimit(milliseconds), true; }, false);
}

bool SetAnswerCloseNotify(_Config* config, bool answer)
{
    return WithConfig(
        config, [&](Impl::Config& c) { return c.SetAnswerCloseNotify(answer), true; }, false);
}

bool SetInsecureNoVerification(_Config* config, bool insecure)
{
    // The filter verifies the peer only when it is a client and this is false, so the flag does
    // not change verifyPeer on a server.
    return WithConfig(
        config, [&](Impl::Config& c) { return c.SetInsecureNoVerification(insecure), true; }, false);
}

bool SetOnFailure(_Config* config, FailureCallback const& callback, void* userData)
{
    // The callback can run with the link's lock held, as it does when the handshake time limit
    // expires, so it should not block. `userData` is passed back untouched and must stay valid as
    // long as filters made with it can report.
    return WithConfig(
        config, [&](Impl::Config& c) { return c.SetOnFailure(callback, userData), true; }, false);
}

const char* GetConfigError(_Config* handle)
{
    Impl::Config* config = ConfigOf(handle);
    if (config == nullptr) {
        SetLastError(ErrorCode::InvalidHandle);
        return Empty;
    }
    // This replaces the code of the call that failed, so read the last error before asking for the
    // text. The returned pointer belongs to the configuration and ends with it.
    SetLastError(ErrorCode::Success);
    return config->Error().c_str();
}

Filter::_Handle* CreateFilter(_Config* handle)
{
    Impl::Config* config = ConfigOf(handle);
    if (config == nullptr) {
        SetLastError(ErrorCode::InvalidHandle);
        return nullptr;
    }
    Impl::TlsFilter* filter = nullptr;
    try {
        filter = Impl::TlsFilter::Create(*config);
    } catch (const std::bad_alloc&) {
        SetLastError(ErrorCode::OutOfMemory);
        return nullptr;
    }
    // Null means the configuration was not ready, and GetConfigError has the reason; lack of
    // memory arrives as an exception instead. A successful Create also freezes the configuration's
    // context settings.
    if (filter == nullptr) {
        SetLastError(ErrorCode::Failed);
        return nullptr;
    }
    SetLastError(ErrorCode::Success);
    return filter->Handle();
}

bool DestroyFilter(Filter::_Handle* handle)
{
    if (handle == nullptr) {
        SetLastError(ErrorCode::Success);
        return true;
    }
    // The handle is only a key looked up in the registry of TLS filters, so a network filter of
    // another kind is refused without being touched.
    Impl::TlsFilter* filter = Impl::TlsFilter::FromHandle(handle);
    if (filter == nullptr) {
        SetLastError(ErrorCode::InvalidArgument);
        return false;
    }
    delete filter;
    SetLastError(ErrorCode::Success);
    return true;
}

bool Close(Link::_Handle* link)
{
    return EndWithCloseNotify(link, &Link::CloseWhenSent);
}

bool ShutdownSend(Link::_Handle* link)
{
    // The qualifier matters: a plain ShutdownSend would name this very function, and the call
    // would recurse.
    return EndWithCloseNotify(link, &Link::ShutdownSend);
}

bool IsEstablished(Link::_Handle* link)
{
    if (link == nullptr) {
        SetLastError(ErrorCode::InvalidHandle);
        return false;
    }
    LockedLink locked(link);
    // The result is computed before the guard lets go of the lock. False with Success means the
    // handshake is not complete; false with NotFound means no TLS state was found on the link.
    return locked.State() != nullptr && locked.State()->session->Established();
}

bool HasPeerClosedCleanly(Link::_Handle* link)
{
    if (link == nullptr) {
        SetLastError(ErrorCode::InvalidHandle);
        return false;
    }
    LockedLink locked(link);
    return locked.State() != nullptr && locked.State()->session->PeerClosed();
}

const char* GetVersion(Link::_Handle* link)
{
    // The explicit reference return type is required: without it the lambda would return a copy,
    // and LinkText would hand out a pointer into a destroyed string.
    return LinkText(link, [](const Impl::Session& session) -> const std::string& { return session.Version(); });
}

const char* GetAlpnProtocol(Link::_Handle* link)
{
    return LinkText(link, [](const Impl::Session& session) -> const std::string& { return session.AlpnProtocol(); });
}

const char* GetPeerSubject(Link::_Handle* link)
{
    return LinkText(link, [](const Impl::Session& session) -> const std::string& { return session.PeerSubject(); });
}

const char* GetFailureReason(Link::_Handle* link)
{
    return LinkText(link, [](const Impl::Session& session) -> const std::string& { return session.FailureReason(); });
}

long GetVerifyResult(Link::_Handle* link)
{
    if (link == nullptr) {
        SetLastError(ErrorCode::InvalidHandle);
        return -1;
    }
    LockedLink locked(link);
    // -1 stands for no session to ask; the last error tells a null link (InvalidHandle) from one
    // without TLS state (NotFound).
    return locked.State() != nullptr ? locked.State()->session->VerifyResult() : -1;
}

} // namespace Halvrin::Network::Tls
