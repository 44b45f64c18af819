#include "TCP/CloseRelay.h"

#include <new>

#include "TCP/AsyncResultDisconnect.h"
#include "TCP/Link.h"

namespace Halvrin::Network::Impl::TCP {

static_assert(sizeof(AsyncResultDisconnect) <= CloseRelay::ReserveBytes, "the relay has room for one record");
static_assert(alignof(AsyncResultDisconnect) <= alignof(std::max_align_t), "the relay's room is aligned for a record");

CloseRelay* CloseRelay::Create()
{
    return new CloseRelay();
}

void CloseRelay::Abandon(CloseRelay* relay) noexcept
{
    if (relay == nullptr)
        return;
    bool idle = false;
    {
        std::lock_guard<std::mutex> guard(relay->lock_);
        relay->abandoned_ = true;
        idle = !relay->inUse_;
    }
    if (idle)
        delete relay;
}

AsyncResultDisconnect* CloseRelay::Take(Link* link, Sockets::SOCKET socket, LinkOwner* owner)
{
    std::lock_guard<std::mutex> guard(lock_);
    if (!inUse_) {
        auto* record = ::new (static_cast<void*>(room_)) AsyncResultDisconnect(socket, link, owner, this);
        inUse_ = true;
        return record;
    }
    // The reference is given back once the link has been notified (Return).
    link->AddRef();
    link->nextAwaitingClose_ = nullptr;
    if (last_ != nullptr)
        last_->nextAwaitingClose_ = link;
    else
        first_ = link;
    last_ = link;
    return nullptr;
}

void CloseRelay::Return() noexcept
{
    for (;;) {
        Link* link = nullptr;
        bool destroy = false;
        {
            std::lock_guard<std::mutex> guard(lock_);
            link = first_;
            if (link != nullptr) {
                first_ = link->nextAwaitingClose_;
                if (first_ == nullptr)
                    last_ = nullptr;
                link->nextAwaitingClose_ = nullptr;
            } else {
                // A close that comes after this finds the room free; one that came
                // before is on the list and was notified above.
                inUse_ = false;
                destroy = abandoned_;
            }
        }
        if (link == nullptr) {
            if (destroy)
                delete this;
            return;
        }
        try {
            link->NotifyClosed();
        } catch (...) {
            // As for a completion: the notification has run, and the exception has
            // nowhere to go.
        }
        link->Release();
    }
}

} // namespace Halvrin::Network::Impl::TCP
