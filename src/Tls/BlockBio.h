// The two ends of an OpenSSL connection as queues of blocks, so that records move
// between the connection and the link without a copy of their own: what the socket
// received is read by OpenSSL straight out of the received blocks, and the records it
// writes go straight into the blocks that are handed to the socket. Memory buffers
// would copy each record once more on each side and zero the room they grow into.
//
// Not locked: the session that owns the queues is guarded by its link's lock.
#pragma once

#include <openssl/bio.h>

#include <deque>

namespace Halvrin::System::SmartHeap {
struct _Block;
} // namespace Halvrin::System::SmartHeap

namespace Halvrin::Network::Tls::Impl {

// The peer's bytes, in the order received, for OpenSSL to read.
class InputQueue {
public:
    InputQueue() = default;
    ~InputQueue();
    InputQueue(const InputQueue&) = delete;
    InputQueue& operator=(const InputQueue&) = delete;

    // Takes over one use of `block`, of which the first `size` bytes count. Nothing is
    // queued for a size of 0 (the block goes back at once). False when no memory was
    // left for the entry; the block's use has been given back then too.
    bool Push(System::SmartHeap::_Block* block, unsigned int size);
    // Up to `capacity` bytes into `out`, the blocks read to the end given back; how
    // many were read.
    unsigned int Read(void* out, unsigned int capacity);
    unsigned long long Pending() const { return pending_; }

private:
    struct Piece {
        System::SmartHeap::_Block* block;
        unsigned int offset;
        unsigned int size;
    };
    std::deque<Piece> pieces_;
    unsigned long long pending_ = 0;
};

// What OpenSSL wrote for the peer, in blocks ready to be sent.
class OutputQueue {
public:
    OutputQueue() = default;
    ~OutputQueue();
    OutputQueue(const OutputQueue&) = delete;
    OutputQueue& operator=(const OutputQueue&) = delete;

    // Room for at least `size` more bytes in the block being filled, so that one
    // write of the program's makes one block. False when no memory was left.
    bool Reserve(unsigned int size);
    // Appends all of `data`; false when no memory was left for a block.
    bool Write(const void* data, unsigned int size);
    unsigned long long Pending() const { return pending_; }
    // The oldest block with `size` set to the bytes of it that count, or null when
    // nothing is queued. The caller takes over its use.
    System::SmartHeap::_Block* Take(unsigned int& size);

private:
    struct Filled {
        System::SmartHeap::_Block* block;
        unsigned int size;
    };
    // Queues the block being filled, if it holds anything.
    void Seal();

    std::deque<Filled> filled_;
    System::SmartHeap::_Block* current_ = nullptr;
    unsigned int currentSize_ = 0;
    unsigned int currentCapacity_ = 0;
    unsigned long long pending_ = 0;
};

// A BIO that OpenSSL reads from `input` and writes into `output`, both owned by the
// caller and outliving it. An empty input reads as "try again", never as the end:
// the end of the stream reaches the link by its own way. Null when OpenSSL has no
// memory for it.
BIO* NewBlockBio(InputQueue* input, OutputQueue* output);

} // namespace Halvrin::Network::Tls::Impl
