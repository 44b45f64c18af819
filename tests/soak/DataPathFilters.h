// Two filters that stand in the data path of every soak link:
//  - CountingFilter (support/CountingFilter.h) passes every event on unchanged and
//    counts them;
//  - ScramblingFilter XORs every byte sent with a key that depends on the byte's
//    position in the link's stream (cutting some sends in two on the way), and
//    undoes it on the bytes received. The other
//    end's scrambler removes the key only if it sees exactly the stream this end sent,
//    so a byte lost, repeated or moved anywhere between the two filters garbles
//    everything after it.
// One filter serves every link of the chain, on many threads at once; per link the
// hooks run one at a time under the link's lock, which guards the per-link state.
#pragma once

#include <atomic>
#include <cstdint>

#include <gtest/gtest.h>

#include "CountingFilter.h"
#include "LoopbackSupport.h"
#include "Network/Filter.h"
#include "Network/FilterChain.h"
#include "Network/Link.h"
#include "System/SmartHeap.h"

namespace Halvrin::Testing::Soak {

namespace Net = ::Halvrin::Network;
namespace SmartHeap = ::Halvrin::System::SmartHeap;

using CountingFilter = ::Halvrin::Testing::CountingFilter;

class ScramblingFilter {
public:
    ScramblingFilter()
        : filter_(Net::Filter::CreateHandle())
    {
        EXPECT_NE(filter_, nullptr);
        Net::Filter::SetOnLinkOpened(filter_, &Opened, this);
        Net::Filter::SetOnSend(filter_, &Sent, this);
        Net::Filter::SetOnReceived(filter_, &Received, this);
        // No closed hook: the closed event passes on by itself.
    }
    ~ScramblingFilter() { Net::Filter::DestroyHandle(filter_); }
    ScramblingFilter(const ScramblingFilter&) = delete;
    ScramblingFilter& operator=(const ScramblingFilter&) = delete;

    Net::Filter::_Handle* Handle() const { return filter_; }

    // Links that got a key state, and key states that their link's destruction gave
    // back: equal once every link is gone.
    std::atomic<std::uint64_t> statesMade { 0 };
    std::atomic<std::uint64_t> statesReleased { 0 };
    // Hook calls that found no state or no memory; each garbles its link's data.
    std::atomic<std::uint64_t> faults { 0 };

private:
    static constexpr const char* kStateName = "soak.scrambler";

    // Where in each direction of one link the key stands.
    struct KeyState {
        std::uint64_t sent = 0;
        std::uint64_t received = 0;
    };

    static unsigned char Key(std::uint64_t position)
    {
        return static_cast<unsigned char>(position ^ ((position >> 8) * 167) ^ ((position >> 16) * 59) ^ 0xA5);
    }

    static KeyState* StateOf(Net::Link::_Handle* link)
    {
        void* value = nullptr;
        return Net::Link::FindAttribute(link, kStateName, &value) ? static_cast<KeyState*>(value) : nullptr;
    }

    static void Opened(Net::Filter::_Handle* next, Net::Link::_Handle* link, void* self)
    {
        auto* filter = static_cast<ScramblingFilter*>(self);
        auto* state = new KeyState;
        const Net::Link::ReleaseFunction release = &ReleaseState;
        if (Net::Link::AddAttribute(link, kStateName, state, release, filter))
            filter->statesMade.fetch_add(1, std::memory_order_relaxed);
        else {
            delete state;
            filter->faults.fetch_add(1, std::memory_order_relaxed);
        }
        Net::Filter::DoOnLinkOpened(next, link);
    }

    static void ReleaseState(Net::Link::_Handle* link, void* self)
    {
        delete StateOf(link);
        static_cast<ScramblingFilter*>(self)->statesReleased.fetch_add(1, std::memory_order_relaxed);
    }

    // The caller's block may be shared with the program that sent it, so the
    // scrambled bytes go into blocks of their own: one, or two for a block that is
    // cut in two (one send event passed on as two).
    static void Sent(Net::Filter::_Handle* previous, Net::Link::_Handle* link, SmartHeap::_Block* block,
        unsigned int size, void* self)
    {
        auto* filter = static_cast<ScramblingFilter*>(self);
        KeyState* state = StateOf(link);
        if (state == nullptr) {
            filter->faults.fetch_add(1, std::memory_order_relaxed);
            Net::Filter::DoOnSend(previous, link, block, size);
            return;
        }
        const unsigned int cut = size >= 2 && OneIn(4) ? RandomBetween(1, size - 1) : size;
        const auto* in = reinterpret_cast<const unsigned char*>(block);
        for (unsigned int start = 0; start < size;) {
            const unsigned int end = start < cut ? cut : size;
            SmartHeap::_Block* scrambled = SmartHeap::Alloc(end - start);
            if (scrambled == nullptr) {
                filter->faults.fetch_add(1, std::memory_order_relaxed);
                break;
            }
            auto* out = reinterpret_cast<unsigned char*>(scrambled);
            for (unsigned int i = start; i < end; ++i)
                out[i - start] = in[i] ^ Key(state->sent + i);
            Net::Filter::DoOnSend(previous, link, scrambled, end - start);
            start = end;
        }
        state->sent += size;
        SmartHeap::Free(block);
    }

    // A received block is the link's own: it is unscrambled where it lies.
    static void Received(
        Net::Filter::_Handle* next, Net::Link::_Handle* link, SmartHeap::_Block* block, unsigned int size, void* self)
    {
        KeyState* state = StateOf(link);
        if (state == nullptr) {
            static_cast<ScramblingFilter*>(self)->faults.fetch_add(1, std::memory_order_relaxed);
        } else {
            auto* bytes = reinterpret_cast<unsigned char*>(block);
            for (unsigned int i = 0; i < size; ++i)
                bytes[i] ^= Key(state->received + i);
            state->received += size;
        }
        Net::Filter::DoOnReceived(next, link, block, size);
    }

    Net::Filter::_Handle* filter_;
};

} // namespace Halvrin::Testing::Soak
