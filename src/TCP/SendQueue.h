// The send queue of a TCP link: data waiting to be written, in the order it was
// handed over. The entries are linked through themselves, so queuing costs one
// small-object allocation and no container storage; nothing here walks the queue
// except emptying it at destruction.
//
// Not locked by itself: the link guards it with its sendLock.
#pragma once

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

    void PushBack(SendEntry* entry) noexcept
    {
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
            head_ = front->next;
            if (head_ == nullptr)
                tail_ = nullptr;
            front->next = nullptr;
        }
        return front;
    }

    // Frees every entry, which gives their blocks back.
    void Clear() noexcept
    {
        while (SendEntry* entry = PopFront())
            delete entry;
    }

private:
    SendEntry* head_ = nullptr;
    SendEntry* tail_ = nullptr;
};

} // namespace Halvrin::Network::Impl::TCP
