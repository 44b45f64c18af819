// Hooks for filters on real links: pass-through hooks for every event, a received hook
// that turns each byte with an XOR key, and a send hook that counts what passes and
// turns it with a key of its own. Each passes the event on exactly once.
#pragma once

#include <atomic>
#include <cstring>

#include "Network/Filter.h"
#include "System/SmartHeap.h"

namespace Halvrin::Network::Testing {

namespace FilterHooks {

using Block = System::SmartHeap::_Block;

inline void PassOpened(Filter::_Handle* next, Link::_Handle* link, void*)
{
    Filter::DoOnLinkOpened(next, link);
}
inline void PassClosed(Filter::_Handle* prev, Link::_Handle* link, void*)
{
    Filter::DoOnLinkClosed(prev, link);
}
inline void PassSend(Filter::_Handle* prev, Link::_Handle* link, Block* block, unsigned int size, void*)
{
    Filter::DoOnSend(prev, link, block, size);
}
inline void PassReceived(Filter::_Handle* next, Link::_Handle* link, Block* block, unsigned int size, void*)
{
    Filter::DoOnReceived(next, link, block, size);
}

// Registers the four pass-through hooks.
inline void PassEverything(Filter::_Handle* filter)
{
    Filter::SetOnLinkOpened(filter, &PassOpened, nullptr);
    Filter::SetOnLinkClosed(filter, &PassClosed, nullptr);
    Filter::SetOnSend(filter, &PassSend, nullptr);
    Filter::SetOnReceived(filter, &PassReceived, nullptr);
}

// A new block holding `size` bytes of `block` each turned with `key`; the event's
// block goes back, as a hook that passes on a different block must do.
inline Block* Turned(Block* block, unsigned int size, unsigned char key)
{
    Block* turned = System::SmartHeap::Alloc(size);
    const auto* from = reinterpret_cast<const unsigned char*>(block);
    auto* to = reinterpret_cast<unsigned char*>(turned);
    for (unsigned int i = 0; i < size; ++i)
        to[i] = static_cast<unsigned char>(from[i] ^ key);
    System::SmartHeap::Free(block);
    return turned;
}

struct XorKey {
    unsigned char key;
};

// User data: an XorKey.
inline void XorReceived(Filter::_Handle* next, Link::_Handle* link, Block* block, unsigned int size, void* data)
{
    Filter::DoOnReceived(next, link, Turned(block, size, static_cast<XorKey*>(data)->key), size);
}

struct SendCounter {
    unsigned char key;
    std::atomic<unsigned long long> calls { 0 };
    std::atomic<unsigned long long> bytes { 0 };
};

// User data: a SendCounter.
inline void CountAndXorSend(Filter::_Handle* prev, Link::_Handle* link, Block* block, unsigned int size, void* data)
{
    auto* counter = static_cast<SendCounter*>(data);
    counter->calls.fetch_add(1, std::memory_order_relaxed);
    counter->bytes.fetch_add(size, std::memory_order_relaxed);
    Filter::DoOnSend(prev, link, Turned(block, size, counter->key), size);
}

} // namespace FilterHooks

} // namespace Halvrin::Network::Testing
