// One posted receive of a datagram link: the buffer, the sender's address that the
// receive fills, its place among the core's records (which keeps the core alive),
// and the group socket it is posted on, whose count of receives pending it holds a
// place in.
//
// A completed record goes back to its group socket (DatagramCore::KeepRecvRecord),
// which keeps one for a later receive of the same start, so that a link receiving
// one datagram after another does not allocate a record for each. A kept record is
// finished: it holds no block and no place in the counts.
#pragma once

#include <cstdint>

#include "Async/AsyncResult.h"
#include "Frame/Endpoint.h"

namespace Halvrin::Network::Impl::DatagramLink {

class DatagramCore;

class AsyncResultRecv final : public AsyncResult {
public:
    // Takes over `block`, the receive buffer, and runs BeginRecord on the core;
    // `member` is the group socket of start `generation` that `socket` is. Throws
    // SetupFailed for an invalid socket or a null block or core; the block is then
    // still the caller's.
    AsyncResultRecv(Sockets::SOCKET socket, SmartHeap::_Block* block, DatagramCore* core, unsigned int member = 0,
        std::uint32_t generation = 0);
    // Unless the record is finished already: releases the block, gives back the
    // record's place in the socket's count unless its callback handed it on, then runs
    // EndRecord.
    ~AsyncResultRecv() override;

    // A kept record made ready for another receive on the same socket, with `block`
    // (taken over) and as the destructor's undoing: runs BeginRecord. Should BeginRecord throw, the record stays
    // finished and the block the caller's.
    void Reuse(SmartHeap::_Block* block);

    // Posts the receive-from for the whole block; see IAsyncIOTask for who owns the
    // record afterwards.
    bool Post();

    // Delivers the datagram unless `bytes` is 0: a receive that failed, was cut off by
    // Stop or was queued after a failed post, and a datagram of length 0, deliver
    // nothing.
    void Complete(unsigned int bytes) override;
    // Finishes the record and gives it back to its socket, which keeps or destroys it.
    void Dispose() noexcept override;

    // The next record on the socket's shelf of kept records (RecordShelf).
    AsyncResultRecv* nextKept = nullptr;

private:
    // What the destructor of a live record does; the record is finished afterwards.
    void Finish() noexcept;

    Endpoint sender_; // all zero until the receive fills it
    int addressLength_;
    SmartHeap::_Block* block_;
    DatagramCore* const core_;
    const unsigned int member_;
    const std::uint32_t generation_;
    bool handedOn_ = false;
    bool live_ = true;
};

} // namespace Halvrin::Network::Impl::DatagramLink
