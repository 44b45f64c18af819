// One posted send of a datagram link: its own copy of the destination, its own
// reference to the data block, and its place among the core's records (which keeps
// the core alive).
//
// A completed record goes back to the group socket it left from
// (DatagramCore::KeepSendRecord), which keeps one for a later send of the same start.
// A kept record is finished: it holds no block and no place among the records.
#pragma once

#include <cstdint>

#include "Async/AsyncResult.h"
#include "Frame/Endpoint.h"

namespace Halvrin::Network::Impl::DatagramLink {

class DatagramCore;

class AsyncResultSend final : public AsyncResult {
public:
    // Takes a reference of its own to `block` (the caller keeps its reference) and
    // runs BeginRecord on the core; `member` is the group socket of start
    // `generation` that `socket` is. Throws SetupFailed for an invalid socket or a
    // null block or core.
    AsyncResultSend(Sockets::SOCKET socket, const IEndpoint& destination, SmartHeap::_Block* block, DatagramCore* core,
        unsigned int member = 0, std::uint32_t generation = 0);
    // Unless the record is finished already: releases the record's block reference,
    // then runs EndRecord.
    ~AsyncResultSend() override;

    // A kept record made ready for another send on the same socket, as the
    // constructor makes a new one. Should BeginRecord throw, the record stays
    // finished and the caller's block untouched.
    void Reuse(const IEndpoint& destination, SmartHeap::_Block* block);

    // Posts the first `size` bytes of the block as one datagram to the destination.
    bool Post(unsigned int size);

    // Nothing to do whatever `bytes` is: Dispose releases the block.
    void Complete(unsigned int) override { }
    // Finishes the record and gives it back to its socket, which keeps or destroys it.
    void Dispose() noexcept override;

    // The next record on the socket's shelf of kept records (RecordShelf).
    AsyncResultSend* nextKept = nullptr;

private:
    Endpoint destination_;
    SmartHeap::_Block* block_;
    DatagramCore* const core_;
    const unsigned int member_;
    const std::uint32_t generation_;
    bool live_ = true;
};

} // namespace Halvrin::Network::Impl::DatagramLink
