#include "DatagramLink/Link.h"

#include <cstring>

#include "Frame/LastError.h"

namespace Halvrin::Network::Impl::DatagramLink {
namespace {

const IEndpoint* EndpointOf(Network::Endpoint::_Handle* endpoint) noexcept
{
    return AsInterface(endpoint);
}

} // namespace

Link::Link(ThreadPool::_Handle* pool)
    : owner_(std::make_unique<DatagramOwner>(pool))
    , core_(new DatagramCore(owner_.get()))
{
    core_->AddRef();
    owner_->deliver = &Link::DeliverDatagram;
    owner_->finish = &Link::FinishDestroy;
    owner_->deliverData = this;
}

Link::~Link()
{
    core_->Release();
    owner_.reset();
}

bool Link::Start(unsigned short port)
{
    return core_->Start(port);
}

bool Link::Stop()
{
    return core_->Stop();
}

bool Link::Send(Network::Endpoint::_Handle* endpoint, SmartHeap::_Block* block, unsigned int size)
{
    return core_->Send(EndpointOf(endpoint), block, size);
}

bool Link::Send(Network::Endpoint::_Handle* endpoint, SmartHeap::_Block* block)
{
    return core_->Send(EndpointOf(endpoint), block, SmartHeap::GetSize(block));
}

bool Link::Send(Network::Endpoint::_Handle* endpoint, const void* data, unsigned int size)
{
    if (endpoint == nullptr || data == nullptr || size == 0) {
        SetLastError(ErrorCode::InvalidArgument);
        return false;
    }
    SmartHeap::_Block* block = SmartHeap::Alloc(size);
    if (block == nullptr) {
        SetLastError(ErrorCode::OutOfMemory);
        return false;
    }
    std::memcpy(block, data, size);
    bool sent = false;
    try {
        sent = core_->Send(EndpointOf(endpoint), block, size);
    } catch (...) {
        SmartHeap::Free(block);
        throw;
    }
    // The send took a reference of its own; releasing ours must not change the code
    // that the send stored.
    const unsigned int code = Diagnostics::GetLastError();
    SmartHeap::Free(block);
    Diagnostics::SetLastError(sent ? static_cast<unsigned int>(ErrorCode::Success) : code);
    return sent;
}

bool Link::Recv(unsigned int size)
{
    return core_->Recv(size);
}

Network::LinkConfig::_Handle* Link::GetConfig()
{
    SetLastError(ErrorCode::NotSupported);
    return nullptr;
}

void Link::SetOnReceived(const ReceivedCallback& callback, void* userData)
{
    onReceived_ = callback;
    onReceivedData_ = userData;
    SetLastError(ErrorCode::Success);
}

void Link::Destroy()
{
    const bool inOwnCallback = core_->IsDeliveringOnThisThread();
    // A callback running meanwhile may call Start: it fails from here on, so the Stop
    // below closes the last socket the link has.
    core_->RefuseStart();
    core_->Stop();
    // A link stopped earlier from one of its callbacks may still have records
    // finishing; the wait covers those too.
    if (!inOwnCallback)
        core_->WaitForOperations();
    if (core_->Retire())
        delete this;
    // Otherwise the last running callback ends the link; `this` is not touched again.
}

void Link::DeliverDatagram(IEndpoint& sender, SmartHeap::_Block* block, unsigned int size, void* data)
{
    auto* link = static_cast<Link*>(data);
    if (link == nullptr || link->onReceived_ == nullptr)
        return;
    link->onReceived_(AsHandle<Network::DatagramLink::_Handle>(link), AsHandle<Network::Endpoint::_Handle>(&sender),
        block, size, link->onReceivedData_);
}

void Link::FinishDestroy(void* link) noexcept
{
    delete static_cast<Link*>(link);
}

} // namespace Halvrin::Network::Impl::DatagramLink
