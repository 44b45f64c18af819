// A stand-in for a TCP link that records what reaches the ends of the four events,
// for driving filters and chains without sockets. Its lock is a real re-entrant lock
// that also counts how deeply the calling thread holds it.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "System/Imports.h"
#include "TCP/LinkHandle.h"

namespace Halvrin::Network::Testing {

class FakeLink final : public Impl::TCP::ILink {
public:
    void Lock() override
    {
        lock_.Lock();
        ++depth_;
    }
    void Unlock() override
    {
        --depth_;
        lock_.Unlock();
    }

    // How often the lock is held right now; only meaningful on the thread holding it.
    int LockDepth() const { return depth_; }

    // The events that reached the link's Deliver... operations, in order: "opened",
    // "closed", "send:<data>", "received:<data>". The blocks are freed as a link would.
    std::vector<std::string> Delivered()
    {
        std::lock_guard<std::mutex> guard(deliveredMutex_);
        return delivered_;
    }

    // The lock depth seen by each delivery, for checking that the end ran locked.
    std::vector<int> DeliveryDepths()
    {
        std::lock_guard<std::mutex> guard(deliveredMutex_);
        return depths_;
    }

    Network::Link::_Handle* Handle() { return Impl::TCP::ToHandle(this); }

    void DeliverLinkOpened() override { Record("opened"); }
    void DeliverLinkClosed() override { Record("closed"); }
    void DeliverSend(Impl::SmartHeap::_Block* block, unsigned int size) override
    {
        Record("send:" + Text(block, size));
        Impl::SmartHeap::Free(block);
    }
    void DeliverReceived(Impl::SmartHeap::_Block* block, unsigned int size) override
    {
        Record("received:" + Text(block, size));
        Impl::SmartHeap::Free(block);
    }

    // What filters never use of a link.
    int AddRef() override { return 1; }
    int Release() override { return 0; }
    bool Close() override { return false; }
    Impl::IEndpoint* GetLocalEndpoint() override { return nullptr; }
    Impl::IEndpoint* GetRemoteEndpoint() override { return nullptr; }
    bool Send(Impl::SmartHeap::_Block*, unsigned int) override { return false; }
    bool Send(Impl::SmartHeap::_Block*) override { return false; }
    bool Send(const void*, unsigned int) override { return false; }
    bool Recv(unsigned int) override { return false; }
    bool SetData(void*, const ReleaseFunction&, void*) override { return false; }
    bool SetData(void*) override { return false; }
    void* GetData() override { return nullptr; }
    bool AddAttribute(const char*, void*, const ReleaseFunction&, void*) override { return false; }
    bool AddAttribute(const char*, void*) override { return false; }
    bool RemoveAttribute(const char*) override { return false; }
    bool FindAttribute(const char*, void**) override { return false; }
    Impl::TCP::ReadStreamRecord* LockReadStream() override { return nullptr; }
    bool UnlockReadStream() override { return false; }
    Impl::ILinkConfig* GetConfig() override { return nullptr; }

    static std::string Text(Impl::SmartHeap::_Block* block, unsigned int size)
    {
        return std::string(reinterpret_cast<const char*>(block), size);
    }

private:
    void Record(const std::string& event)
    {
        std::lock_guard<std::mutex> guard(deliveredMutex_);
        delivered_.push_back(event);
        depths_.push_back(depth_);
    }

    Impl::Threading::CriticalSection lock_ { 4000 };
    int depth_ = 0; // changed only by the thread holding lock_
    std::mutex deliveredMutex_;
    std::vector<std::string> delivered_;
    std::vector<int> depths_;
};

} // namespace Halvrin::Network::Testing
