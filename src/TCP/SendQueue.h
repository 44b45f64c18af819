// The send queue of a TCP link: data waiting to be written, in the order it was
// handed over. The entries are linked through themselves, so queuing costs one
// small-object allocation and no container storage; nothing here walks the queue
// except emptying it at destruction.
//
// Not locked by itself: the link guards it with its sendLock. The one exception is
// Bytes, which any thread may read without the lock (the count is written under it).
#pragma once

#include <atomic>

#include "System/Imports.h"

namespace Halvrin::Network::Impl::TCP {

struct SendEntry : TL::SmallObject<SendEntry> {
    // Takes over one use of `block`. Refuses (throws SetupFailed) a block smaller
    // than `size`.
    SendEntry(SmartHeap::_Block* block, unsigned int size);
    // Gives the block's use back.
    ~SendEntry();
    SendEntry(const SendEntry&) = delete;
    SendEntry& operator=(const SendEntry&) = delete;

    SmartHeap::_Block* const block;
    unsigned int remaining; // bytes still to send
    unsigned int offset = 0; // bytes already sent from the start of the block
    SendEntry* next = nullptr;
};

class SendQueue {
public:
    SendQueue() noexcept = default;
    ~SendQueue() { Clear(); }
    SendQueue(const SendQueue&) = delete;
    SendQueue& operator=(const SendQueue&) = delete;

    bool Empty() const noexcept { return head_ == nullptr; }
    SendEntry* Front() const noexcept { return head_; }

    // The bytes of every entry still to be written, the unsent rest of a partially
    // written front entry included. Readable from any thread.
    unsigned long long Bytes() const noexcept { return bytes_.load(std::memory_order_acquire); }

    // How many entries have ever been queued: a caller that reads it twice under the
    // sending lock learns whether anything was queued in between.
    unsigned long long Pushes() const noexcept { return pushes_; }

    // Counts data that was written at once, without an entry, as queued and written.
    void CountPush() noexcept { ++pushes_; }

    void PushBack(SendEntry* entry) noexcept
    {
        ++pushes_;
        AddBytes(entry->remaining);
        entry->next = nullptr;
        if (tail_ == nullptr)
            head_ = entry;
        else
            tail_->next = entry;
        tail_ = entry;
    }

    // Takes the front entry off; the caller owns it.
    SendEntry* PopFront() noexcept
    {
        SendEntry* front = head_;
        if (front != nullptr) {
            SubtractBytes(front->remaining);
            head_ = front->next;
            if (head_ == nullptr)
                tail_ = nullptr;
            front->next = nullptr;
        }
        return front;
    }

    // The entry queued last, or null.
    SendEntry* Back() const noexcept { return tail_; }

    // Takes off every entry behind the front one, still linked to each other in order
    // through `next`; the caller owns them.
    SendEntry* TakeBehindFront() noexcept
    {
        if (head_ == nullptr || head_->next == nullptr)
            return nullptr;
        SendEntry* const first = head_->next;
        for (SendEntry* entry = first; entry != nullptr; entry = entry->next)
            SubtractBytes(entry->remaining);
        head_->next = nullptr;
        tail_ = head_;
        return first;
    }

    // Counts `bytes` of the front entry as written: its rest starts that much later.
    // A count beyond what remains finishes the entry; the caller pops it then.
    void AdvanceFront(unsigned int bytes) noexcept
    {
        if (head_ == nullptr)
            return;
        const unsigned int written = bytes < head_->remaining ? bytes : head_->remaining;
        head_->offset += written;
        head_->remaining -= written;
        SubtractBytes(written);
    }

    // Frees every entry, which gives their blocks back.
    void Clear() noexcept
    {
        while (SendEntry* entry = PopFront())
            delete entry;
    }

private:
    // Only the holder of the link's sendLock writes the count, so a load and a store
    // suffice; the atomic is there for the readers that do not hold the lock.
    void AddBytes(unsigned int bytes) noexcept
    {
        bytes_.store(bytes_.load(std::memory_order_relaxed) + bytes, std::memory_order_release);
    }
    void SubtractBytes(unsigned int bytes) noexcept
    {
        bytes_.store(bytes_.load(std::memory_order_relaxed) - bytes, std::memory_order_release);
    }

    SendEntry* head_ = nullptr;
    SendEntry* tail_ = nullptr;
    unsigned long long pushes_ = 0; // guarded by the sending lock, as the entries are
    std::atomic<unsigned long long> bytes_ { 0 };
};

} // namespace Halvrin::Network::Impl::TCP
