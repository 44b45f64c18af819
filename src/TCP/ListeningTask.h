// The listening task of one acceptor binding: its listening socket and a thread of
// its own, named "AcceptorTask", which accepts connections and hands every accepted
// socket to the pool, where it becomes a link of the acceptor.
//
// Threads: StartListening, StopListening and the destructor run on an application
// thread, under the acceptor's bindingsLock; Run runs on the task's thread and never
// takes that lock, so a caller that waits for the thread to end cannot deadlock.
#pragma once

#include <atomic>

#include "Async/OperationTracker.h"
#include "Frame/SocketHolder.h"
#include "System/Imports.h"
#include "System/MPHeapAllocator.h"
#include "TCP/LinkOwner.h"

namespace Halvrin::Network::Impl::TCP {

// A binding's address as the task listens on it: every local address ("0.0.0.0")
// for null or empty text.
inline const char* AddressOrAny(const char* address)
{
    return address != nullptr && address[0] != '\0' ? address : "0.0.0.0";
}

class AcceptorTask : public Threading::Thread {
public:
    // `address` is the binding's dotted IPv4 text ("0.0.0.0" for every local address),
    // `port` in host byte order; `reuseAddress` asks for SO_REUSEADDR before the bind.
    // Throws SetupFailed for a null tracker or link owner, which must outlive the task.
    // Creates no socket and starts no thread.
    AcceptorTask(
        const char* address, unsigned short port, bool reuseAddress, OperationTracker* tracker, LinkOwner* linkOwner);

    // Ends the listening (StopListening) before the members go.
    ~AcceptorTask() override;

    // Ends any earlier listening, then opens, binds and listens on a new socket and
    // starts the thread. False, with nothing open and no thread running, when any of
    // that fails; no last error is set (the acceptor reports BindFailed).
    bool StartListening();

    // Closes the listening socket, which ends a blocked accept, and returns once the
    // thread has ended. Harmless when not listening.
    void StopListening();

    const MPHeapString& GetAddress() const noexcept { return address_; }
    unsigned short GetPort() const noexcept { return port_; }
    bool IsListening() const noexcept { return listenSocket_.IsOpen(); }

    // The accept loop. Accept failures that a peer or a passing shortage causes do not
    // end it; it ends, with -1, once StopListening has closed its socket, or when the
    // socket is no longer one that can be accepted on.
    int Run() override;

private:
    // Records `accepted` in the tracker and queues the record that turns it into a
    // link. A refused queue closes the socket without a report. On std::bad_alloc the
    // socket is closed and its key gone before the exception goes on.
    void HandOver(Sockets::SOCKET accepted);

    // Waits a little before the next accept, or less if StopListening comes.
    void BackOff();

    OperationTracker* const tracker_;
    LinkOwner* const linkOwner_;
    SocketHolder listenSocket_;
    const MPHeapString address_;
    const unsigned short port_;
    const bool reuseAddress_;

    // The socket that the running loop accepts on. Written only before the thread
    // starts, so the loop reads it without a lock while StopListening closes the
    // holder.
    Sockets::SOCKET acceptingOn_ = Sockets::INVALID_SOCKET;
    // Set by StopListening before it closes the socket: an accept failure after it is
    // the end of the loop, not something to retry.
    std::atomic<bool> stopping_ { false };
    Threading::AutoResetEvent wakeUp_ { false };
};

} // namespace Halvrin::Network::Impl::TCP
