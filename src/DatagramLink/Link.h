// The object behind a DatagramLink handle: the application's received callback, the
// owner record it shares with its core, and one counted reference to the core.
//
// Ending a link (Destroy) depends on the calling thread. From an application thread,
// or from a callback of another link, it stops the link, waits until no operation
// record of the link exists, and ends it at once. From within one of the link's own
// received callbacks it cannot wait for itself: it stops the link, closes the core's
// delivery gate and leaves the end to the last of the link's running callbacks, which
// runs it when it returns. Operations still in flight then finish on the core alone and
// never reach the link.
#pragma once

#include <memory>

#include "DatagramLink/DatagramCore.h"
#include "DatagramLink/DatagramOwner.h"
#include "DatagramLink/ILink.h"

namespace Halvrin::Network::Impl::DatagramLink {

class Link final : public ILink {
public:
    // Throws SetupFailed (InvalidHandle stored) for a null pool, std::bad_alloc when
    // memory is exhausted; nothing is left behind either way.
    explicit Link(ThreadPool::_Handle* pool);

    bool Start(unsigned short port) override;
    bool Stop() override;
    bool Send(Network::Endpoint::_Handle* endpoint, SmartHeap::_Block* block, unsigned int size) override;
    bool Send(Network::Endpoint::_Handle* endpoint, SmartHeap::_Block* block) override;
    bool Send(Network::Endpoint::_Handle* endpoint, const void* data, unsigned int size) override;
    bool Recv(unsigned int size) override;
    Network::LinkConfig::_Handle* GetConfig() override;
    void SetOnReceived(const ReceivedCallback& callback, void* userData) override;
    void Destroy() override;

    // The bound port extension (Network/DatagramLinkExtensions.h).
    bool StartOnAnyPort();
    unsigned short GetLocalPort();
    // The socket group extension.
    bool SetSocketGroup(unsigned int sockets);
    // The socket buffer sizes extension.
    bool SetSocketBuffers(unsigned int receiveBytes, unsigned int sendBytes);

    // The core, for tests that look at the socket or step the records by hand.
    DatagramCore& GetCore() const noexcept { return *core_; }

private:
    // Gives back the core reference and destroys the owner; the link is stopped and no
    // callback of it is running by then.
    ~Link() override;

    // The owner's deliver function: calls the registered callback, or drops the
    // datagram when there is none. The callback is read at delivery time, so a new
    // registration applies also to receives posted before it.
    static void DeliverDatagram(IEndpoint& sender, SmartHeap::_Block* block, unsigned int size, void* link);
    // The owner's finish function: ends a link whose last running callback returned.
    static void FinishDestroy(void* link) noexcept;

    std::unique_ptr<DatagramOwner> owner_;
    DatagramCore* core_;
    ReceivedCallback onReceived_ = nullptr;
    void* onReceivedData_ = nullptr;
};

} // namespace Halvrin::Network::Impl::DatagramLink
