// A filter: the application's four hooks and the two neighbours that its chain gives
// it. The filter only runs its own hook, with the link locked; passing the event on
// is what the hook does, by calling Do... on the neighbour that it is handed.
//
// One filter serves every link of its chain, on many threads at once, and keeps no
// state per link. Its hooks and neighbours are plain fields without a lock: they are
// set before links use the chain, and only read while they do.
#pragma once

#include "Filter/IFilter.h"

namespace Halvrin::Network::Impl {

class Filter final : public IFilter {
public:
    Filter() noexcept = default;
    ~Filter() override = default;

    bool SetOnLinkOpened(const LinkHook& hook, void* userData) override;
    bool SetOnLinkClosed(const LinkHook& hook, void* userData) override;
    bool SetOnSend(const DataHook& hook, void* userData) override;
    bool SetOnReceived(const DataHook& hook, void* userData) override;
    bool SetOnLinkClosing(const LinkHook& hook, void* userData) override;

    bool DoOnLinkOpened(Network::Link::_Handle* link) override;
    bool DoOnLinkClosed(Network::Link::_Handle* link) override;
    bool DoOnSend(Network::Link::_Handle* link, SmartHeap::_Block* block, unsigned int size) override;
    bool DoOnReceived(Network::Link::_Handle* link, SmartHeap::_Block* block, unsigned int size) override;
    bool DoOnLinkClosing(Network::Link::_Handle* link) override;

    void SetPrev(IFilter* filter) override;
    IFilter* GetPrev() override;
    void SetNext(IFilter* filter) override;
    IFilter* GetNext() override;

private:
    template <class Hook> struct Registration {
        Hook function = nullptr;
        void* userData = nullptr;
    };

    // Calls a registered hook with the neighbour, the link, the event's own values and
    // the user data, holding the link's lock around the call.
    template <class Hook, class... Values>
    static bool Run(Registration<Hook> hook, IFilter* neighbour, Network::Link::_Handle* link, Values... values);

    Registration<LinkHook> onLinkOpened_;
    Registration<LinkHook> onLinkClosed_;
    Registration<DataHook> onSend_;
    Registration<DataHook> onReceived_;
    Registration<LinkHook> onLinkClosing_;
    IFilter* prev_ = nullptr; // towards the socket; not owned
    IFilter* next_ = nullptr; // towards the application; not owned
};

} // namespace Halvrin::Network::Impl
