// A filter that passes every event of its links on unchanged and counts them (links
// opened and closed, bytes sent and received); it may also run a test's action after
// it has passed received data on, such as closing the link from inside the hook. One
// filter serves every link of the chain, on many threads at once, so the counts are
// atomic.
#pragma once

#include <atomic>
#include <cstdint>

#include <gtest/gtest.h>

#include "Network/Filter.h"
#include "Network/Link.h"
#include "System/SmartHeap.h"

namespace Halvrin::Testing {

class CountingFilter {
public:
    // Runs after received data has been passed on, with the link's lock held.
    using AfterReceived = void (*)(::Halvrin::Network::Link::_Handle* link, void* context);

    CountingFilter()
        : filter_(::Halvrin::Network::Filter::CreateHandle())
    {
        EXPECT_NE(filter_, nullptr);
        ::Halvrin::Network::Filter::SetOnLinkOpened(filter_, &Opened, this);
        ::Halvrin::Network::Filter::SetOnLinkClosed(filter_, &Closed, this);
        ::Halvrin::Network::Filter::SetOnSend(filter_, &Sent, this);
        ::Halvrin::Network::Filter::SetOnReceived(filter_, &Received, this);
    }
    ~CountingFilter() { ::Halvrin::Network::Filter::DestroyHandle(filter_); }
    CountingFilter(const CountingFilter&) = delete;
    CountingFilter& operator=(const CountingFilter&) = delete;

    // Set before the filter joins a chain that links use.
    void SetAfterReceived(AfterReceived action, void* context)
    {
        afterReceived_ = action;
        afterReceivedContext_ = context;
    }

    ::Halvrin::Network::Filter::_Handle* Handle() const { return filter_; }

    std::atomic<std::uint64_t> opened { 0 };
    std::atomic<std::uint64_t> closed { 0 };
    std::atomic<std::uint64_t> bytesSent { 0 };
    std::atomic<std::uint64_t> bytesReceived { 0 };

private:
    static void Opened(::Halvrin::Network::Filter::_Handle* next, ::Halvrin::Network::Link::_Handle* link, void* self)
    {
        static_cast<CountingFilter*>(self)->opened.fetch_add(1, std::memory_order_relaxed);
        ::Halvrin::Network::Filter::DoOnLinkOpened(next, link);
    }
    static void Closed(
        ::Halvrin::Network::Filter::_Handle* previous, ::Halvrin::Network::Link::_Handle* link, void* self)
    {
        static_cast<CountingFilter*>(self)->closed.fetch_add(1, std::memory_order_relaxed);
        ::Halvrin::Network::Filter::DoOnLinkClosed(previous, link);
    }
    static void Sent(::Halvrin::Network::Filter::_Handle* previous, ::Halvrin::Network::Link::_Handle* link,
        ::Halvrin::System::SmartHeap::_Block* block, unsigned int size, void* self)
    {
        static_cast<CountingFilter*>(self)->bytesSent.fetch_add(size, std::memory_order_relaxed);
        ::Halvrin::Network::Filter::DoOnSend(previous, link, block, size);
    }
    static void Received(::Halvrin::Network::Filter::_Handle* next, ::Halvrin::Network::Link::_Handle* link,
        ::Halvrin::System::SmartHeap::_Block* block, unsigned int size, void* self)
    {
        auto* filter = static_cast<CountingFilter*>(self);
        filter->bytesReceived.fetch_add(size, std::memory_order_relaxed);
        ::Halvrin::Network::Filter::DoOnReceived(next, link, block, size);
        if (filter->afterReceived_ != nullptr)
            filter->afterReceived_(link, filter->afterReceivedContext_);
    }

    ::Halvrin::Network::Filter::_Handle* filter_;
    AfterReceived afterReceived_ = nullptr;
    void* afterReceivedContext_ = nullptr;
};

} // namespace Halvrin::Testing
