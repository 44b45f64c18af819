// Creating, closing and shutting down sockets, start-up and clean-up, and binding
// sockets to a pool's engine.
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "engine/Registration.h"
#include "sockets/ErrorMap.h"
#include "sockets/PoolBinding.h"
#include "sockets/SocketTable.h"
#include "sockets/Transfer.h"

namespace Halvrin::Platform::Sockets {
namespace {

using namespace Engine;
using System::Engine::Registration;
using System::Engine::WorkList;

// Moves every pending operation of the record to `cancelled`, marked for completion
// with 0 bytes. A transfer that the kernel has (the front of its queue) is cancelled
// there instead and completes with its report, which may only come later: the buffers
// are the kernel's until then. The operations behind it wait for it, to complete in
// their order after it. True when a transfer was cancelled in the kernel.
bool CancelPending(SocketRecord& record, const Registration& registration, WorkList& cancelled)
{
    bool inKernel = false;
    for (OperationQueue* queue : { &record.recvs, &record.sends }) {
        PendingOperation* inRing = nullptr;
        if (!queue->Empty() && reinterpret_cast<PendingOperation*>(queue->Front())->inRing) {
            inRing = reinterpret_cast<PendingOperation*>(queue->PopFront());
            inRing->orphaned = 1;
            System::Engine::CancelTransfer(registration, inRing->ringToken);
            inKernel = true;
        }
        WorkList behind;
        while (auto* node = queue->PopFront()) {
            MarkCancelled(*reinterpret_cast<PendingOperation*>(node));
            behind.PushBack(node);
        }
        if (inRing != nullptr)
            inRing->trailing = behind.Front();
        else
            cancelled.Splice(behind);
    }
    return inKernel;
}

int startups = 0;

} // namespace

int WSAStartup(WORD versionRequested, WSADATA* data)
{
    if (data == nullptr)
        return Values::WsaeFault;
    // The zero fill also ends both strings, since strncpy below copies at most one byte less than
    // each array holds.
    std::memset(data, 0, sizeof(*data));
    data->wVersion = versionRequested;
    data->wHighVersion = 0x0202;
    std::strncpy(data->szDescription, "Halvrin socket layer on Linux", sizeof(data->szDescription) - 1);
    std::strncpy(data->szSystemStatus, "Running", sizeof(data->szSystemStatus) - 1);
    __atomic_add_fetch(&startups, 1, __ATOMIC_SEQ_CST);
    return 0;
}

int WSACleanup()
{
    int expected = __atomic_load_n(&startups, __ATOMIC_SEQ_CST);
    while (expected > 0) {
        // A failed exchange reloads expected, so the loop retries with the current count and
        // cannot take it below zero. With a count of 1 and two threads here, one swaps 1 for 0;
        // the other then sees 0, leaves the loop and fails.
        if (__atomic_compare_exchange_n(&startups, &expected, expected - 1, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
            return 0;
    }
    return Fail(Values::WsaNotInitialised);
}

SOCKET WSASocketW(int af, int type, int protocol, WSAPROTOCOL_INFOW* info, GROUP group, DWORD flags)
{
    // Every socket here takes overlapped operations, so WSA_FLAG_OVERLAPPED changes nothing.
    (void)flags;
    if (af != Values::AfInet) {
        Fail(Values::WsaeAfNoSupport);
        return Values::InvalidSocket;
    }
    int linuxType = 0;
    if (type == Values::SockStream && (protocol == 0 || protocol == Values::IpprotoTcp))
        linuxType = SOCK_STREAM;
    else if (type == Values::SockDgram && (protocol == 0 || protocol == Values::IpprotoUdp))
        linuxType = SOCK_DGRAM;
    else {
        Fail(type == Values::SockStream || type == Values::SockDgram ? Values::WsaeProtoNoSupport
                                                                     : Values::WsaeSockTNoSupport);
        return Values::InvalidSocket;
    }
    if (info != nullptr || group != 0) {
        Fail(Values::WsaeInval);
        return Values::InvalidSocket;
    }

    const int fd = ::socket(AF_INET, linuxType | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        FailFromErrno();
        return Values::InvalidSocket;
    }
    SocketRecord* record = SocketTable::Allocate(fd, type);
    if (record == nullptr) {
        ::close(fd);
        Fail(Values::WsaeMfile);
        return Values::InvalidSocket;
    }
    // Allocate returns the record locked. The handle is copied before the unlock, after which
    // another thread may change the record.
    const SOCKET handle = record->handle;
    record->lock.unlock();
    SetLastWsaError(0);
    return handle;
}

int closesocket(SOCKET s)
{
    SocketRecord* record = SocketTable::Find(s);
    if (record == nullptr)
        return Fail(Values::WsaeNotSock);
    std::lock_guard guard(record->lock);
    if (record->handle != s || !record->open)
        return Fail(Values::WsaeNotSock);

    record->open = false;
    WorkList cancelled;
    const Registration registration = record->registration;
    bool transfersInKernel = false;
    if (registration) {
        // Datagrams waiting to be written together go out first, as they would have
        // had they been written when posted.
        WriteHeldSends(*record, cancelled);
        // Closed right below unless a blocking call still uses it.
        System::Engine::Deregister(
            record->registration, record->fd, record->handle, record->users == 0, record->polled);
        record->polled = false;
        transfersInKernel = CancelPending(*record, registration, cancelled);
    }
    // A blocked accept or receive does not end when its descriptor is closed on Linux;
    // shutting the socket down first ends it, as closing does at home.
    if (record->listening || record->users > 0)
        ::shutdown(record->fd, SHUT_RDWR);
    if (record->users == 0) {
        // A transfer that the engine holds may not have reached the kernel yet: the
        // descriptor's number must not go to another socket before it has.
        if (!transfersInKernel || !System::Engine::CloseAfterSubmission(registration, record->fd))
            ::close(record->fd);
        SocketTable::Release(record);
    } else {
        record->closeWhenUnused = true;
    }
    // Queued while the record is still locked: a pool being destroyed detaches each of
    // its sockets under this lock, so it either sees these operations queued or finds
    // the socket already closed.
    if (registration)
        System::Engine::Complete(registration, cancelled);
    SetLastWsaError(0);
    return 0;
}

int shutdown(SOCKET s, int how)
{
    int linuxHow = 0;
    switch (how) {
    case Values::SdReceive:
        linuxHow = SHUT_RD;
        break;
    case Values::SdSend:
        linuxHow = SHUT_WR;
        break;
    case Values::SdBoth:
        linuxHow = SHUT_RDWR;
        break;
    default:
        return Fail(Values::WsaeInval);
    }
    LockedSocket record(s);
    if (!record)
        return Fail(Values::WsaeNotSock);
    // A stream socket shut down both ways can never make a transfer wait again: a
    // receive reads what is left or the end at once, a send fails at once. It leaves
    // its poller before the shutdown, which then wakes no worker for a readiness that
    // nobody needs (a close of many links shuts each down first), and what is pending
    // is done here.
    const bool bothWays = linuxHow == SHUT_RDWR && record->type == Values::SockStream;
    const bool leavePoller = bothWays && record->polled;
    if (leavePoller)
        System::Engine::StopPolling(record->registration, record->fd, record->handle);
    if (::shutdown(record->fd, linuxHow) != 0) {
        const int error = errno;
        if (leavePoller && !System::Engine::ResumePolling(record->registration, record->fd, record->handle))
            record->polled = false;
        errno = error;
        return FailFromErrno();
    }
    if (leavePoller || (bothWays && record->readinessOnDemand)) {
        record->polled = false;
        record->readinessOnDemand = false;
        FinishAfterShutdown(*record);
    }
    SetLastWsaError(0);
    return 0;
}

namespace Engine {

bool BindToPool(std::uintptr_t socket, System::Engine::Pool& pool,
    void (*completion)(unsigned int, unsigned int, void*), unsigned int worker)
{
    LockedSocket record(socket);
    if (!record) {
        Fail(Values::WsaeNotSock);
        return false;
    }
    if (record->registration) {
        Fail(Values::WsaeInval);
        return false;
    }
    const bool stream = record->type == Values::SockStream;
    bool polled = false;
    if (!System::Engine::Register(pool, record->fd, record->handle, record->registration, worker, stream, polled)) {
        FailFromErrno();
        return false;
    }
    record->polled = polled;
    record->readinessOnDemand = !polled;
    record->completion = completion;
    SetLastWsaError(0);
    return true;
}

void DetachFromPool(std::uint64_t token, WorkList& cancelled)
{
    LockedSocket record(token);
    if (!record || !record->registration)
        return;
    const Registration registration = record->registration;
    WriteHeldSends(*record, cancelled);
    System::Engine::Deregister(record->registration, record->fd, record->handle, false, record->polled);
    record->polled = false;
    CancelPending(*record, registration, cancelled);
}

constinit const System::Engine::SocketEvents PoolEvents { &HandleReadiness, &DetachFromPool, &HandleTransfer };

} // namespace Engine
} // namespace Halvrin::Platform::Sockets
