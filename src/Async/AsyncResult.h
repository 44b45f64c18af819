// The base of every overlapped operation record.
//
// A record holds the platform's OVERLAPPED structure (zeroed, no event), remembers the
// socket the operation is posted on, and finishes in Complete. The address of its
// OVERLAPPED is what the socket calls and the pool receive; DispatchCompletion turns
// that address back into the record without any lookup.
//
// Ownership: the party that builds a record owns it until a post or a Queue succeeds;
// from then on the pool does, and DispatchCompletion disposes of it right after
// Complete (Dispose destroys it, or keeps it for the next operation of its kind). A
// record whose post failed stays with its builder.
#pragma once

#include "System/Imports.h"

namespace Halvrin::Network::Impl {

class AsyncResult : public Sockets::_OVERLAPPED, public TL::SmallObject<AsyncResult> {
public:
    // Refuses INVALID_SOCKET: stores InvalidSocket and throws SetupFailed.
    explicit AsyncResult(Sockets::SOCKET socket);
    virtual ~AsyncResult() = default;
    AsyncResult(const AsyncResult&) = delete;
    AsyncResult& operator=(const AsyncResult&) = delete;

    // Runs once, on a pool thread, with the bytes transferred: 0 when the operation
    // failed, the stream ended, or the record was queued as a work item.
    virtual void Complete(unsigned int bytes) = 0;

    // Runs once Complete has returned; the record may be gone afterwards. Destroys it,
    // unless a kind of record is reused (the TCP link's send and
    // receive records).
    virtual void Dispose() noexcept { delete this; }

    // The system's code for the operation, set just before Complete: 0 when it moved
    // bytes or the stream ended cleanly, otherwise why it failed or was cancelled. A
    // record that its builder marked before handing it over (a post that failed
    // before the engine had it) keeps that mark.
    void SetStatus(unsigned int status) noexcept
    {
        if (status_ == 0)
            status_ = status;
    }
    unsigned int GetStatus() const noexcept { return status_; }

    Sockets::SOCKET GetSocket() const noexcept { return socket; }
    Sockets::_OVERLAPPED* GetOverlapped() noexcept { return this; }

    // The record that contains `overlapped`, which must be the overlapped of one.
    static AsyncResult* FromOverlapped(Sockets::_OVERLAPPED* overlapped) noexcept
    {
        return static_cast<AsyncResult*>(overlapped);
    }

protected:
    // Makes a record that has completed ready to be posted again on the same socket:
    // the OVERLAPPED zeroed and no status.
    void Rearm() noexcept
    {
        *static_cast<Sockets::_OVERLAPPED*>(this) = Sockets::_OVERLAPPED {};
        status_ = 0;
    }

    const Sockets::SOCKET socket;

private:
    unsigned int status_ = 0;
};

} // namespace Halvrin::Network::Impl
