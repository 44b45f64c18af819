/*
 * Sets up one side of a TLS connection through the library and records what its callbacks report.
 * The constructor builds the pool, configuration, filter, chain and then an acceptor or a
 * connector, each step using the earlier ones; a failed step leaves a problem text and the ready
 * flag false. The static callbacks get the object back through their data pointer and fill the
 * record under one mutex, while the waiting methods sleep until a callback wakes them. TLS details
 * come from the first link opened, but received bytes from every link go into one buffer.
 */
#include "TlsLibraryEnd.h"

#include "FreePort.h"
#include "Network/FilterChain.h"
#include "Network/LinkExtensions.h"
#include "System/Diagnostics.h"
#include "System/Stream.h"

namespace Halvrin::Testing::Tls {

namespace {

constexpr unsigned int ReceiveSize = 64 * 1024;

} // namespace

TlsLibraryEnd::TlsLibraryEnd(Net::Tls::Role role, const Configure& configure)
    : role_(role)
{
    pool_ = System::Threading::ThreadPool::CreateHandle(4);
    config_ = Net::Tls::CreateConfig(role);
    if (pool_ == nullptr || config_ == nullptr) {
        problem_ = "no pool or no configuration";
        return;
    }
    configure(config_);
    // Registered after the test has filled in the configuration and before the filter is made from
    // it.
    Net::Tls::SetOnFailure(config_, &TlsLibraryEnd::Failed, this);
    filter_ = Net::Tls::CreateFilter(config_);
    if (filter_ == nullptr) {
        problem_ = std::string("no filter: ") + Net::Tls::GetConfigError(config_);
        return;
    }
    chain_ = Net::FilterChain::CreateHandle();
    if (chain_ == nullptr || !Net::FilterChain::Add(chain_, "tls", filter_)) {
        problem_ = "no chain";
        return;
    }
    if (role == Net::Tls::Role::Server) {
        acceptor_ = Net::Acceptor::CreateHandle(pool_, chain_);
        Net::Acceptor::SetOnAccepted(
            acceptor_, [](Net::Acceptor::_Handle*, Net::Link::_Handle* link, void* self) { Opened(link, self); }, this);
        Net::Acceptor::SetOnReceived(
            acceptor_, [](Net::Acceptor::_Handle*, Net::Link::_Handle* link, void* self) { ReceivedData(link, self); },
            this);
        Net::Acceptor::SetOnClosed(
            acceptor_, [](Net::Acceptor::_Handle*, Net::Link::_Handle* link, void* self) { Closed(link, self); }, this);
        // Another program may take the probed port before the start: try again.
        for (int attempt = 0; attempt < 20 && port_ == 0; ++attempt) {
            // port_ stays 0 until a start succeeds, so it serves as both the result and the loop
            // condition. A failed probe or binding also uses up one of the twenty attempts.
            const unsigned short port = FreeLoopbackPort();
            if (port == 0 || !Net::Acceptor::AddBinding(acceptor_, "127.0.0.1", port, false))
                continue;
            if (Net::Acceptor::Start(acceptor_))
                port_ = port;
            else
                Net::Acceptor::RemoveBinding(acceptor_, "127.0.0.1", port);
        }
        if (port_ == 0) {
            problem_ = "the acceptor cannot listen";
            return;
        }
    } else {
        // A client is ready without any connection; Connect starts one later.
        connector_ = Net::Connector::CreateHandle(pool_, chain_);
        Net::Connector::SetOnConnected(
            connector_, [](Net::Connector::_Handle*, Net::Link::_Handle* link, void* self) { Opened(link, self); },
            this);
        Net::Connector::SetOnReceived(
            connector_,
            [](Net::Connector::_Handle*, Net::Link::_Handle* link, void* self) { ReceivedData(link, self); }, this);
        Net::Connector::SetOnDisconnected(
            connector_, [](Net::Connector::_Handle*, Net::Link::_Handle* link, void* self) { Closed(link, self); },
            this);
    }
    ready_ = true;
}

TlsLibraryEnd::~TlsLibraryEnd()
{
    // The owner first: every link closed and reported. Then the link held, the filter
    // and what it stood in.
    Net::Acceptor::DestroyHandle(acceptor_);
    Net::Connector::DestroyHandle(connector_);
    // Gives back the reference that Opened took.
    if (firstLink_ != nullptr)
        Net::Link::Release(firstLink_);
    // The rest goes in reverse order of creation: the chain before the filter it holds, the filter
    // before its configuration, and the pool last.
    Net::FilterChain::DestroyHandle(chain_);
    Net::Tls::DestroyFilter(filter_);
    Net::Tls::DestroyConfig(config_);
    System::Threading::ThreadPool::DestroyHandle(pool_);
}

// Returns false on a server, which has no connector, and on an end whose setup stopped early.
bool TlsLibraryEnd::Connect(unsigned short port)
{
    return connector_ != nullptr && Net::Connector::Connect(connector_, "127.0.0.1", port, 10000);
}

bool TlsLibraryEnd::WaitForReceived(std::size_t size)
{
    std::unique_lock<std::mutex> guard(mutex_);
    // A close also ends the wait, since a test would otherwise sit out the whole limit. The size
    // is then checked again: if 100 bytes are wanted and the link closes after 60, the result is
    // false.
    return receivedChanged_.wait_for(guard, Limit(std::chrono::milliseconds(30000)), [&] {
        return received_.size() >= size || record_.closed;
    }) && received_.size() >= size;
}

// The pointer is lent without a new reference, so it must not be used after this end is destroyed.
// It is null until a link has opened.
Net::Link::_Handle* TlsLibraryEnd::FirstLink()
{
    std::lock_guard<std::mutex> guard(mutex_);
    return firstLink_;
}

// Returns a copy, so the caller can read it without the lock while callbacks go on changing the
// original.
LinkRecord TlsLibraryEnd::Record()
{
    std::lock_guard<std::mutex> guard(mutex_);
    return record_;
}

std::vector<unsigned char> TlsLibraryEnd::Received()
{
    std::lock_guard<std::mutex> guard(mutex_);
    return received_;
}

void TlsLibraryEnd::Opened(Net::Link::_Handle* link, void* data)
{
    auto* self = static_cast<TlsLibraryEnd*>(data);
    {
        std::lock_guard<std::mutex> guard(self->mutex_);
        // Later links are still served, but they do not overwrite the first one's details. The
        // added reference keeps the link usable after this callback and after its close.
        if (self->firstLink_ == nullptr) {
            Net::Link::AddRef(link);
            self->firstLink_ = link;
            self->record_.opened = Net::Tls::IsEstablished(link);
            self->record_.version = Net::Tls::GetVersion(link);
            self->record_.alpn = Net::Tls::GetAlpnProtocol(link);
            self->record_.subject = Net::Tls::GetPeerSubject(link);
            self->record_.verifyResult = Net::Tls::GetVerifyResult(link);
        }
    }
    // Starts the receive cycle: this asks for the first data, and ReceivedData asks again after
    // each portion.
    Net::Link::Recv(link, ReceiveSize);
    // Notified only after the record is filled, so a test woken by WaitForOpened finds the details
    // in place.
    self->opened_.Notify();
}

void TlsLibraryEnd::ReceivedData(Net::Link::_Handle* link, void* data)
{
    auto* self = static_cast<TlsLibraryEnd*>(data);
    System::Stream::_Handle* stream = Net::Link::LockReadStream(link);
    // The bytes are copied out while the read stream is locked, so the lock is released before
    // anything is sent or recorded.
    std::vector<unsigned char> bytes(System::Stream::GetSize(stream));
    System::Stream::Read(stream, bytes.data(), static_cast<unsigned int>(bytes.size()));
    Net::Link::UnlockReadStream(link);
    if (bytes.empty())
        return;
    // The echo is sent before the bytes are recorded, so once a server's WaitForReceived succeeds,
    // Send has already been called for those bytes.
    if (self->role_ == Net::Tls::Role::Server)
        Net::Link::Send(link, bytes.data(), static_cast<unsigned int>(bytes.size()));
    {
        std::lock_guard<std::mutex> guard(self->mutex_);
        self->received_.insert(self->received_.end(), bytes.begin(), bytes.end());
        self->receivedChanged_.notify_all();
    }
    Net::Link::Recv(link, ReceiveSize);
}

void TlsLibraryEnd::Closed(Net::Link::_Handle* link, void* data)
{
    auto* self = static_cast<TlsLibraryEnd*>(data);
    {
        std::lock_guard<std::mutex> guard(self->mutex_);
        // Only the first close is recorded, though each one notifies the waiters.
        if (!self->record_.closed) {
            self->record_.closed = true;
            // A reason already delivered by the failure callback is kept; otherwise the link is
            // asked for one.
            if (!self->record_.failureReported)
                self->record_.failure = Net::Tls::GetFailureReason(link);
            self->record_.peerClosedCleanly = Net::Tls::HasPeerClosedCleanly(link);
            self->record_.peerEnded = Net::Link::HasPeerEnded(link);
            // When no link ever opened, as after a failed handshake, this is where the
            // verification result is read. Otherwise the value from Opened stands.
            if (self->firstLink_ == nullptr)
                self->record_.verifyResult = Net::Tls::GetVerifyResult(link);
        }
        // WaitForReceived also watches the closed flag, so it has to be woken here as well.
        self->receivedChanged_.notify_all();
    }
    self->closed_.Notify();
}

void TlsLibraryEnd::Failed(Net::Link::_Handle* link, const char* reason, void* data)
{
    auto* self = static_cast<TlsLibraryEnd*>(data);
    {
        std::lock_guard<std::mutex> guard(self->mutex_);
        // The first failure wins, and Closed checks this flag so as not to replace the reason.
        if (!self->record_.failureReported) {
            self->record_.failureReported = true;
            self->record_.failure = reason;
            // The callback runs with the link's lock held; reading its details here
            // takes that lock again on the same thread.
            if (self->firstLink_ == nullptr)
                self->record_.verifyResult = Net::Tls::GetVerifyResult(link);
        }
    }
    self->failed_.Notify();
}

} // namespace Halvrin::Testing::Tls
