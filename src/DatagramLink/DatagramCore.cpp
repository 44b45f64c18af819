#include "DatagramLink/DatagramCore.h"

#include <algorithm>
#include <cstring>

#include "Async/ScopedLock.h"
#include "DatagramLink/AsyncResultRecv.h"
#include "DatagramLink/AsyncResultSend.h"
#include "Frame/Endpoint.h"
#include "Frame/LastError.h"
#include "Frame/SocketOption.h"

namespace Halvrin::Network::Impl::DatagramLink {
namespace {

// What the calling thread is delivering, if anything: the core whose received callback
// it runs, the group socket that delivered, and whether that receive still holds its
// place in the socket's count of receives pending (a Recv of the callback on the same
// socket takes it over instead of counting one off and one on). A callback cannot
// start another delivery on its own thread (posts never complete inside the post), so
// one entry per thread is enough.
struct DeliveryMark {
    const DatagramCore* core = nullptr;
    unsigned int member = 0;
    bool receiveHeld = false;
};
thread_local DeliveryMark delivering;

// An address that tells the calling thread apart from the others.
const void* ThisThread() noexcept
{
    thread_local const char tag = 0;
    return &tag;
}

// Marks the calling thread as inside a delivery of `core` and passes the delivering
// socket's gate; on the way out, also when the callback throws, restores the mark and
// leaves the gate, ending the link when it was destroyed meanwhile and this was its
// last delivery.
class DeliveryScope {
public:
    DeliveryScope(DatagramCore* core, unsigned int member, DeliveryGate& gate, DatagramOwner* owner) noexcept
        : core_(core)
        , gate_(gate)
        , owner_(owner)
        , previous_(delivering)
        , entered_(gate.Enter())
    {
        delivering = DeliveryMark { core, member, true };
    }

    ~DeliveryScope()
    {
        delivering = previous_;
        // Read before leaving: once this delivery has left, another party may end the
        // link and its owner. The core outlives the delivery's record.
        DatagramOwner* const owner = owner_;
        if (gate_.Leave() && core_->DeliveryGateEnded())
            owner->finish(owner->deliverData);
    }

    DeliveryScope(const DeliveryScope&) = delete;
    DeliveryScope& operator=(const DeliveryScope&) = delete;

    bool Entered() const noexcept { return entered_; }
    // Whether a Recv of the callback took over the receive's place in the count.
    bool ReceiveHandedOn() const noexcept { return !delivering.receiveHeld; }

private:
    DatagramCore* const core_;
    DeliveryGate& gate_;
    DatagramOwner* const owner_;
    const DeliveryMark previous_;
    const bool entered_;
};

// Puts `record` into `slot` if `socket` still runs start `generation`, destroying
// whatever record is not kept.
template <class Record>
void KeepRecord(
    GroupSocket& socket, RecordShelf<Record, KeptRecords>& shelf, std::uint32_t generation, Record* record) noexcept
{
    bool kept = false;
    if (socket.gate.Enter()) {
        kept = socket.Generation() == generation && shelf.Put(record);
        socket.gate.Leave();
    }
    if (!kept)
        delete record;
}

class InsideGate {
public:
    explicit InsideGate(PostGate& gate) noexcept
        : gate_(gate)
    { }
    ~InsideGate() { gate_.Leave(); }
    InsideGate(const InsideGate&) = delete;
    InsideGate& operator=(const InsideGate&) = delete;

private:
    PostGate& gate_;
};

} // namespace

DatagramCore::DatagramCore(DatagramOwner* owner)
    : owner_(owner)
    , tracker_(std::make_unique<OperationTracker>())
    , members_(std::make_unique<GroupSocket[]>(MostGroupSockets))
{ }

DatagramCore::~DatagramCore()
{
    for (unsigned int index = 0; index < MostGroupSockets; ++index) {
        members_[index].keptRecv.Clear();
        members_[index].keptSend.Clear();
    }
}

void DatagramCore::AddRef() noexcept
{
    refCount_.fetch_add(1, std::memory_order_relaxed);
}

void DatagramCore::Release() noexcept
{
    if (refCount_.fetch_sub(1, std::memory_order_acq_rel) == 1)
        delete this;
}

bool DatagramCore::SetSocketGroup(unsigned int sockets)
{
    if (sockets > MostGroupSockets) {
        SetLastError(ErrorCode::InvalidArgument);
        return false;
    }
    ScopedLock guard(lock_);
    if (started_) {
        SetLastError(ErrorCode::AlreadyStarted);
        return false;
    }
    groupRequest_ = sockets;
    SetLastError(ErrorCode::Success);
    return true;
}

bool DatagramCore::SetSocketBuffers(unsigned int receiveBytes, unsigned int sendBytes)
{
    if (receiveBytes > MostBufferBytes || sendBytes > MostBufferBytes) {
        SetLastError(ErrorCode::InvalidArgument);
        return false;
    }
    ScopedLock guard(lock_);
    if (started_) {
        SetLastError(ErrorCode::AlreadyStarted);
        return false;
    }
    receiveBufferBytes_ = receiveBytes;
    sendBufferBytes_ = sendBytes;
    SetLastError(ErrorCode::Success);
    return true;
}

unsigned int DatagramCore::SocketsToOpen() const
{
    // Without port sharing a second socket could not join the port.
    if (Sockets::SO_REUSEPORT == 0)
        return 1;
    const unsigned int wanted = groupRequest_ != 0 ? groupRequest_ : ThreadPool::GetThreadCount(owner_->pool);
    return std::clamp(wanted, 1u, MostGroupSockets);
}

bool DatagramCore::Start(unsigned short port)
{
    // With port 0 the socket stays unbound; the system gives it an address when it
    // first sends.
    return Open(port == 0 ? Binding::Unbound : Binding::Fixed, port);
}

bool DatagramCore::StartOnAnyPort()
{
    return Open(Binding::AnyPort, 0);
}

bool DatagramCore::Open(Binding binding, unsigned short port)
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
    const unsigned int count = SocketsToOpen();
    started_ = true;
    ++generation_;
    for (unsigned int index = 0; index < count; ++index) {
        if (!OpenSocket(index, count, binding, port)) {
            const unsigned int code = Diagnostics::GetLastError();
            Shutdown();
            Diagnostics::SetLastError(code);
            return false;
        }
    }
    for (unsigned int index = 0; index < count; ++index) {
        GroupSocket& member = members_[index];
        member.receives.store(static_cast<std::uint64_t>(generation_) << 32, std::memory_order_relaxed);
        member.deliverer.store(nullptr, std::memory_order_relaxed);
        member.gate.Open();
    }
    count_.store(count, std::memory_order_release);
    SetLastError(ErrorCode::Success);
    return true;
}

bool DatagramCore::Failing(unsigned int index, StartStep step) const noexcept
{
    return failingStep_ != 0 && failingStep_ == index * 4 + static_cast<unsigned int>(step) + 1;
}

bool DatagramCore::OpenSocket(unsigned int index, unsigned int count, Binding binding, unsigned short& port)
{
    const bool group = count > 1;
    const Sockets::SOCKET created = Failing(index, StartStep::Create)
        ? Sockets::INVALID_SOCKET
        : Sockets::WSASocketW(
            Sockets::AF_INET, Sockets::SOCK_DGRAM, Sockets::IPPROTO_UDP, nullptr, 0, Sockets::WSA_FLAG_OVERLAPPED);
    if (created == Sockets::INVALID_SOCKET) {
        SetLastError(ErrorCode::InvalidSocket);
        return false;
    }
    members_[index].socket = created;
    opened_ = index + 1;
    if (index == 0) {
        ScopedLock track(trackLock_);
        trackerKey_ = created;
    }

    // Every socket of a group takes port reuse, the first one too: the kernel lets a
    // socket join a port only when every socket on it asked for that.
    const int reuse = 1;
    const auto setOption = [&](int name) {
        return Sockets::setsockopt(created, Sockets::SOL_SOCKET, name, reinterpret_cast<const char*>(&reuse),
                   static_cast<int>(sizeof(reuse)))
            == 0;
    };
    const bool reuseAddress = binding == Binding::Fixed || group;
    // The buffer sizes go before the bind, so that no datagram arrives while the
    // socket still has the default.
    const auto setBuffer = [&](int name, unsigned int bytes) {
        return bytes == 0 || SetIntOption(created, Sockets::SOL_SOCKET, name, static_cast<int>(bytes));
    };
    if (Failing(index, StartStep::Options) || (reuseAddress && !setOption(Sockets::SO_REUSEADDR))
        || (group && !setOption(Sockets::SO_REUSEPORT)) || !setBuffer(Sockets::SO_RCVBUF, receiveBufferBytes_)
        || !setBuffer(Sockets::SO_SNDBUF, sendBufferBytes_)) {
        SetLastError(ErrorCode::SocketOptionFailed);
        return false;
    }
    // A group is bound at once: its sockets must all hold the one port before any of
    // them sends.
    if (binding != Binding::Unbound || group) {
        const Endpoint any("0.0.0.0", port, IP::Version::IPv4);
        if (Failing(index, StartStep::Bind)
            || Sockets::bind(created, reinterpret_cast<const Sockets::sockaddr*>(any.GetSockAddr()),
                   static_cast<int>(sizeof(Sockets::sockaddr_in)))
                != 0) {
            SetLastError(ErrorCode::BindFailed);
            return false;
        }
        if (port == 0) {
            // The rest of the group joins the port that the first socket got.
            Sockets::sockaddr_in local {};
            int length = static_cast<int>(sizeof(local));
            if (Sockets::getsockname(created, reinterpret_cast<Sockets::sockaddr*>(&local), &length) != 0) {
                SetLastError(ErrorCode::BindFailed);
                return false;
            }
            port = Sockets::ntohs(local.sin_port);
        }
    }
    // The sockets of a group go to distinct workers, so that each worker receives and
    // sends on a socket of its own.
    IAsyncIOTask& task = IOTask().GetTask();
    if (Failing(index, StartStep::PoolBind) || !(group ? task.BindToThread(created, index) : task.Bind(created))) {
        SetLastError(ErrorCode::Failed);
        return false;
    }
    return true;
}

unsigned short DatagramCore::GetLocalPort()
{
    ScopedLock guard(lock_);
    if (!started_) {
        SetLastError(ErrorCode::NotStarted);
        return 0;
    }
    // An unbound socket reads back port 0 on some systems and fails on others; both
    // mean it has no port yet. The sockets of a group all hold the same port.
    Sockets::sockaddr_in local {};
    int length = static_cast<int>(sizeof(local));
    const bool read
        = Sockets::getsockname(members_[0].socket, reinterpret_cast<Sockets::sockaddr*>(&local), &length) == 0;
    const unsigned short port = read ? Sockets::ntohs(local.sin_port) : 0;
    SetLastError(port != 0 ? ErrorCode::Success : ErrorCode::NotFound);
    return port;
}

void DatagramCore::Shutdown()
{
    ScopedLock guard(lock_);
    started_ = false;
    count_.store(0, std::memory_order_relaxed);
    // Every post inside a gate is made before its socket closes; none enters later.
    for (unsigned int index = 0; index < opened_; ++index)
        members_[index].gate.Close();
    for (unsigned int index = 0; index < opened_; ++index) {
        SmartHeap::Free(members_[index].spare.exchange(nullptr, std::memory_order_acquire));
        // Kept records belong to the socket being closed.
        members_[index].keptRecv.Clear();
        members_[index].keptSend.Clear();
        SocketHolder socket(members_[index].socket);
        members_[index].socket = Sockets::INVALID_SOCKET;
        IOTask().GetTask().Unbind(socket.socket);
    }
    opened_ = 0;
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

GroupSocket* DatagramCore::SendingSocket(unsigned int count) noexcept
{
    if (count == 0)
        return nullptr;
    // A callback's send leaves from the socket that delivered, on the callback's
    // thread, which is that socket's worker.
    if (delivering.core == this && delivering.member < count)
        return &members_[delivering.member];
    if (count == 1)
        return &members_[0];
    const void* self = ThisThread();
    for (unsigned int index = 0; index < count; ++index) {
        if (members_[index].deliverer.load(std::memory_order_relaxed) == self)
            return &members_[index];
    }
    return &members_[nextSender_.fetch_add(1, std::memory_order_relaxed) % count];
}

unsigned int DatagramCore::ReceivingSocket(unsigned int count, bool& takesOver) const noexcept
{
    // In a callback the receive stays on the socket that delivered, on the callback's
    // thread, unless another socket has no receive at all while this one keeps one
    // (counting the receive being delivered off). Moving it to a socket that merely
    // has fewer would hand that socket's traffic to this thread and make the two
    // workers meet on the socket; a socket with none needs the receive more.
    if (delivering.core == this && delivering.member < count) {
        const unsigned int own = delivering.member;
        unsigned int best = own;
        if (members_[own].Pending() - (delivering.receiveHeld ? 1 : 0) != 0) {
            for (unsigned int index = 0; index < count; ++index) {
                if (index != own && members_[index].Pending() == 0) {
                    best = index;
                    break;
                }
            }
        }
        takesOver = best == own && delivering.receiveHeld;
        return best;
    }
    // Elsewhere the socket with the fewest receives pending.
    unsigned int best = 0;
    unsigned int fewest = ~0u;
    for (unsigned int index = 0; index < count && fewest != 0; ++index) {
        const unsigned int pending = members_[index].Pending();
        if (pending < fewest) {
            best = index;
            fewest = pending;
        }
    }
    takesOver = false;
    return best;
}

bool DatagramCore::Send(const IEndpoint* endpoint, SmartHeap::_Block* block, unsigned int size)
{
    if (endpoint == nullptr || block == nullptr || size == 0 || SmartHeap::GetSize(block) < size) {
        SetLastError(ErrorCode::InvalidArgument);
        return false;
    }
    GroupSocket* member = SendingSocket(count_.load(std::memory_order_acquire));
    if (member == nullptr || !member->gate.Enter()) {
        SetLastError(ErrorCode::NotStarted);
        return false;
    }
    InsideGate inside(member->gate);
    AsyncResultSend* record = member->keptSend.Take();
    if (record != nullptr) {
        try {
            record->Reuse(*endpoint, block);
        } catch (...) {
            delete record;
            throw;
        }
    } else {
        record = new AsyncResultSend(member->socket, *endpoint, block, this,
            static_cast<unsigned int>(member - members_.get()), member->Generation());
    }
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
    const unsigned int count = count_.load(std::memory_order_acquire);
    bool takesOver = false;
    const unsigned int index = count != 0 ? ReceivingSocket(count, takesOver) : 0;
    GroupSocket& member = members_[index];
    if (count == 0 || !member.gate.Enter()) {
        SetLastError(ErrorCode::NotStarted);
        return false;
    }
    InsideGate inside(member.gate);
    SmartHeap::_Block* block = member.spare.exchange(nullptr, std::memory_order_acquire);
    if (block != nullptr && SmartHeap::GetSize(block) != size) {
        SmartHeap::Free(block);
        block = nullptr;
    }
    if (block == nullptr)
        block = SmartHeap::Alloc(size);
    if (block == nullptr) {
        SetLastError(ErrorCode::OutOfMemory);
        return false;
    }
    AsyncResultRecv* record = member.keptRecv.Take();
    try {
        if (record != nullptr)
            record->Reuse(block);
        else
            record = new AsyncResultRecv(member.socket, block, this, index, member.Generation());
    } catch (...) {
        delete record;
        SmartHeap::Free(block);
        throw;
    }
    // From here the record holds a place in the socket's count, which it gives back
    // when it ends without handing it on.
    if (takesOver)
        delivering.receiveHeld = false;
    else
        member.receives.fetch_add(1, std::memory_order_relaxed);
    if (record->Post()) {
        SetLastError(ErrorCode::Success);
        return true;
    }
    if (!IOTask().Queue(record))
        delete record;
    SetLastError(ErrorCode::Failed);
    return false;
}

// A socket's count changes without a lock while it stays above 0, so that building
// and ending records on a busy socket costs one atomic operation on the socket's own
// line. Only the steps to and from 0 take `trackLock_`, and nobody else makes them
// meanwhile: the step up counts the socket in before it shows the record, so that a
// record built at the same moment on another thread never relies on a count that
// could still fail.
void DatagramCore::BeginRecord(unsigned int member)
{
    std::atomic<int>& records = members_[member].records;
    int seen = records.load(std::memory_order_relaxed);
    while (seen > 0) {
        if (records.compare_exchange_weak(seen, seen + 1, std::memory_order_relaxed))
            return;
    }
    ScopedLock guard(trackLock_);
    if (records.load(std::memory_order_relaxed) == 0) {
        BeginOperation();
        AddRef();
    }
    records.fetch_add(1, std::memory_order_relaxed);
}

void DatagramCore::EndRecord(unsigned int member) noexcept
{
    std::atomic<int>& records = members_[member].records;
    int seen = records.load(std::memory_order_relaxed);
    while (seen > 1) {
        if (records.compare_exchange_weak(seen, seen - 1, std::memory_order_acq_rel))
            return;
    }
    {
        ScopedLock guard(trackLock_);
        if (records.fetch_sub(1, std::memory_order_acq_rel) != 1)
            return;
        EndOperation();
    }
    // Last, outside the lock: it may destroy the core and the lock with it.
    Release();
}

// The tracker holds the link's key exactly while records may exist: `inFlight_`
// counts the sockets that have records. Only the edges of `inFlight_` take
// `trackLock_`, and the fall to 0 checks again under the lock, so a socket counted in
// between the fall and the check keeps the key in place. A rise from 0 happens inside
// a socket's gate, so a Stop that drained the gates finds the key recorded.
void DatagramCore::BeginOperation()
{
    if (inFlight_.fetch_add(1) + 1 != 1)
        return;
    ScopedLock guard(trackLock_);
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
    ScopedLock guard(trackLock_);
    if (!keyRecorded_ || inFlight_.load() != 0)
        return;
    keyRecorded_ = false;
    tracker_->Remove(recordedKey_);
}

bool DatagramCore::Deliver(
    IEndpoint& sender, SmartHeap::_Block* block, unsigned int size, unsigned int member, std::uint32_t generation)
{
    GroupSocket& socket = members_[member];
    const void* self = ThisThread();
    if (socket.deliverer.load(std::memory_order_relaxed) != self)
        socket.deliverer.store(self, std::memory_order_relaxed);
    // A receive of an earlier start has no place in the current count to hand on.
    const bool current = socket.Generation() == generation;
    DeliveryScope scope(this, current ? member : MostGroupSockets, socket.deliveries, owner_);
    if (scope.Entered())
        owner_->deliver(sender, block, size, owner_->deliverData);
    return current && scope.ReceiveHandedOn();
}

void DatagramCore::ReceiveEnded(unsigned int member, std::uint32_t generation) noexcept
{
    members_[member].ReceiveEnded(generation);
}

void DatagramCore::KeepSpare(unsigned int member, std::uint32_t generation, SmartHeap::_Block* block) noexcept
{
    GroupSocket& socket = members_[member];
    if (socket.gate.Enter()) {
        if (socket.Generation() == generation)
            block = socket.spare.exchange(block, std::memory_order_acq_rel);
        socket.gate.Leave();
    }
    SmartHeap::Free(block);
}

void DatagramCore::KeepRecvRecord(unsigned int member, std::uint32_t generation, AsyncResultRecv* record) noexcept
{
    KeepRecord(members_[member], members_[member].keptRecv, generation, record);
}

void DatagramCore::KeepSendRecord(unsigned int member, std::uint32_t generation, AsyncResultSend* record) noexcept
{
    KeepRecord(members_[member], members_[member].keptSend, generation, record);
}

bool DatagramCore::IsDeliveringOnThisThread() const noexcept
{
    return delivering.core == this;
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
    // Every socket's gate ends once no delivery is inside it any more, at once or with
    // its last delivery; the link ends with the last gate, and this call's own share
    // keeps that from happening before every gate is closed.
    bool last = false;
    for (unsigned int index = 0; index < MostGroupSockets; ++index) {
        if (members_[index].deliveries.Close())
            last = DeliveryGateEnded() || last;
    }
    return DeliveryGateEnded() || last;
}

bool DatagramCore::DeliveryGateEnded() noexcept
{
    return gatesOpen_.fetch_sub(1, std::memory_order_acq_rel) == 1;
}

Sockets::SOCKET DatagramCore::GetSocket()
{
    return GetSocket(0);
}

Sockets::SOCKET DatagramCore::GetSocket(unsigned int index)
{
    ScopedLock guard(lock_);
    return started_ && index < opened_ ? members_[index].socket : Sockets::INVALID_SOCKET;
}

} // namespace Halvrin::Network::Impl::DatagramLink
