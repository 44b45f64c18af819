// A counted reference to a TCP link: taking one calls AddRef, dropping one Release.
// Whatever hands a link to code that may outlive the call (owner hooks, operation
// records, an owner's registry) does it through a LinkRef.
#pragma once

#include <utility>

#include "TCP/ILink.h"

namespace Halvrin::Network::Impl::TCP {

class LinkRef {
public:
    LinkRef() noexcept = default;
    explicit LinkRef(ILink* link) noexcept
        : link_(link)
    {
        if (link_ != nullptr)
            link_->AddRef();
    }
    LinkRef(const LinkRef& other) noexcept
        : LinkRef(other.link_)
    { }
    LinkRef(LinkRef&& other) noexcept
        : link_(std::exchange(other.link_, nullptr))
    { }
    LinkRef& operator=(LinkRef other) noexcept
    {
        std::swap(link_, other.link_);
        return *this;
    }
    ~LinkRef() { Reset(); }

    // Drops the reference (the last one destroys the link).
    void Reset() noexcept
    {
        if (ILink* link = std::exchange(link_, nullptr))
            link->Release();
    }

    ILink* Get() const noexcept { return link_; }
    ILink* operator->() const noexcept { return link_; }
    explicit operator bool() const noexcept { return link_ != nullptr; }

private:
    ILink* link_ = nullptr;
};

} // namespace Halvrin::Network::Impl::TCP
