#include "DatagramLink/DatagramCore.h"

#include <cstring>

#include "Async/ScopedLock.h"
#include "DatagramLink/AsyncResultRecv.h"
#include "DatagramLink/AsyncResultSend.h"
#include "Frame/Endpoint.h"
#include "Frame/LastError.h"

namespace Halvrin::Network::Impl::DatagramLink {
namespace {

// The core whose received callback the calling thread is running, if any. A callback
// cannot start another delivery on its own thread (posts never complete inside the
// post), so one entry per thread is enough.
thread_local const DatagramCore* deliveringCore = nullptr;

// Marks the calling thread as inside a delivery of `core` and passes the gate; on the
// way out, also when the callback throws, restores the mark and leaves the gate,
// ending the link when it was destroyed meanwhile and this was its last delivery.
class DeliveryScope {
public:
    DeliveryScope(const DatagramCore* core, DeliveryGate& gate, DatagramOwner* owner) noexcept
        : gate_(gate)
        , owner_(owner)
        , previous_(deliveringCore)
        , entered_(gate.Enter())
    {
        deliveringCore = core;
    }

    ~DeliveryScope()
    {
        deliveringCore = previous_;
        // Read before leaving: once this delivery has left, another party may end the
        // link and its owner.
        DatagramOwner* const owner = owner_;
        if (gate_.Leave())
            owner->finish(owner->deliverData);
    }

    DeliveryScope(const DeliveryScope&) = delete;
    DeliveryScope& operator=(const DeliveryScope&) = delete;

    bool Entered() const noexcept { return entered_; }

private:
    DeliveryGate& gate_;
    DatagramOwner* const owner_;
    const DatagramCore* const previous_;
    const bool entered_;
};

} // namespace

DatagramCore::DatagramCore(DatagramOwner* owner)
    : owner_(owner)
    , tracker_(std::make_unique<OperationTracker>())
{ }

DatagramCore::~DatagramCore() = default;

void DatagramCore::AddRef() noexcept
{
    refCount_.fetch_add(1, std::memory_order_relaxed);
}

void DatagramCore::Release() noexcept
{
    if (refCount_.fetch_sub(1, std::memory_order_acq_rel) == 1)
        delete this;
}

bool DatagramCore::Start(unsigned short port)
{
    ScopedLock guard(lock_);
    if (started_) {
        SetLastError(ErrorCode::AlreadyStarted);
        return false;
    }
    if (retired_ || stopsWaiting_ != 0) {
        // Only a callback still running while its link is destroyed, or while a Stop
        // on another thread waits for it, or another thread during such a Stop.
        SetLastError(ErrorCode::Failed);
        return false;
    }
    const Sockets::SOCKET created = Sockets::WSASocketW(
        Sockets::AF_INET, Sockets::SOCK_DGRAM, Sockets::IPPROTO_UDP, nullptr, 0, Sockets::WSA_FLAG_OVERLAPPED);
    if (created == Sockets::INVALID_SOCKET) {
        SetLastError(ErrorCode::InvalidSocket);
        return false;
    }
    socket_.socket = created;
    started_ = true;
    trackerKey_ = created;

    // With port 0 the socket stays unbound; the system gives it an address when it
    // first sends.
    if (port != 0) {
        const int reuse = 1;
        if (Sockets::setsockopt(created, Sockets::SOL_SOCKET, Sockets::SO_REUSEADDR,
                reinterpret_cast<const char*>(&reuse), static_cast<int>(sizeof(reuse)))
            != 0) {
            Shutdown();
            SetLastError(ErrorCode::SocketOptionFailed);
            return false;
        }
        const Endpoint any("0.0.0.0", port, IP::Version::IPv4);
        if (Sockets::bind(created, reinterpret_cast<const Sockets::sockaddr*>(any.GetSockAddr()),
                static_cast<int>(sizeof(Sockets::sockaddr_in)))
            != 0) {
            Shutdown();
            SetLastError(ErrorCode::BindFailed);
            return false;
        }
    }
    if (!IOTask().GetTask().Bind(created)) {
        Shutdown();
        SetLastError(ErrorCode::Failed);
        return false;
    }
    SetLastError(ErrorCode::Success);
    return true;
}

void DatagramCore::Shutdown()
{
    ScopedLock guard(lock_);
    started_ = false;
    IOTask().GetTask().Unbind(socket_.socket);
    socket_.Close();
}

bool DatagramCore::Stop()
{
    // A callback of this link that stops it cannot wait for the records in flight: its
    // own receive is one of them. Those cut off by the close finish on their own; the
    // core outlives them through their references.
    const bool wait = !IsDeliveringOnThisThread();
    {
        ScopedLock guard(lock_);
        if (!started_) {
            SetLastError(ErrorCode::NotStarted);
            return false;
        }
        Shutdown();
        if (wait)
            ++stopsWaiting_;
    }
    if (wait) {
        WaitForOperations();
        ScopedLock guard(lock_);
        --stopsWaiting_;
    }
    SetLastError(ErrorCode::Success);
    return true;
}

void DatagramCore::WaitForOperations()
{
    tracker_->Wait();
}

bool DatagramCore::Send(const IEndpoint* endpoint, SmartHeap::_Block* block, unsigned int size)
{
    if (endpoint == nullptr || block == nullptr || size == 0 || SmartHeap::GetSize(block) < size) {
        SetLastError(ErrorCode::InvalidArgument);
        return false;
    }
    ScopedLock guard(lock_);
    if (!started_) {
        SetLastError(ErrorCode::NotStarted);
        return false;
    }
    auto* record = new AsyncResultSend(socket_.socket, *endpoint, block, this);
    if (record->Post(size)) {
        SetLastError(ErrorCode::Success);
        return true;
    }
    // No completion comes for a refused post; as a work item the record still ends on
    // a pool thread. Should the pool refuse that too, it ends here.
    if (!IOTask().Queue(record))
        delete record;
    SetLastError(ErrorCode::Failed);
    return false;
}

bool DatagramCore::Recv(unsigned int size)
{
    if (size == 0) {
        SetLastError(ErrorCode::InvalidArgument);
        return false;
    }
    ScopedLock guard(lock_);
    if (!started_) {
        SetLastError(ErrorCode::NotStarted);
        return false;
    }
    SmartHeap::_Block* block = SmartHeap::Alloc(size);
    if (block == nullptr) {
        SetLastError(ErrorCode::OutOfMemory);
        return false;
    }
    AsyncResultRecv* record = nullptr;
    try {
        record = new AsyncResultRecv(socket_.socket, block, this);
    } catch (...) {
        SmartHeap::Free(block);
        throw;
    }
    if (record->Post()) {
        SetLastError(ErrorCode::Success);
        return true;
    }
    if (!IOTask().Queue(record))
        delete record;
    SetLastError(ErrorCode::Failed);
    return false;
}

// The tracker holds the link's key exactly while records may exist. Only the edges of
// `inFlight_` take `lock_`: the rise from 0 runs under the lock that Send or Recv
// already holds, and the fall to 0 checks again under the lock, so a record built
// between the fall and the check keeps the key in place.
void DatagramCore::BeginOperation()
{
    if (inFlight_.fetch_add(1) + 1 != 1)
        return;
    ScopedLock guard(lock_);
    if (keyRecorded_)
        return;
    try {
        tracker_->Add(trackerKey_);
    } catch (...) {
        // The record is not built after all; without this, the next rise from 0 would
        // never be seen.
        inFlight_.fetch_sub(1);
        throw;
    }
    recordedKey_ = trackerKey_;
    keyRecorded_ = true;
}

void DatagramCore::EndOperation() noexcept
{
    if (inFlight_.fetch_sub(1) - 1 != 0)
        return;
    ScopedLock guard(lock_);
    if (!keyRecorded_ || inFlight_.load() != 0)
        return;
    keyRecorded_ = false;
    tracker_->Remove(recordedKey_);
}

void DatagramCore::Deliver(IEndpoint& sender, SmartHeap::_Block* block, unsigned int size)
{
    DeliveryScope scope(this, gate_, owner_);
    if (scope.Entered())
        owner_->deliver(sender, block, size, owner_->deliverData);
}

bool DatagramCore::IsDeliveringOnThisThread() const noexcept
{
    return deliveringCore == this;
}

void DatagramCore::RefuseStart()
{
    ScopedLock guard(lock_);
    retired_ = true;
}

bool DatagramCore::Retire()
{
    {
        ScopedLock guard(lock_);
        retired_ = true;
    }
    return gate_.Close();
}

Sockets::SOCKET DatagramCore::GetSocket()
{
    ScopedLock guard(lock_);
    return socket_.socket;
}

} // namespace Halvrin::Network::Impl::DatagramLink
