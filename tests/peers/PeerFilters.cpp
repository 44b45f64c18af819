/*
 * Builds a chain with one filter whose hooks hand each event to the neighbouring filter, so link
 * traffic runs through the chain with its content kept. Opened and received events travel to the
 * next filter, closed and send events to the previous one. The kind given to the constructor
 * decides which received hook is installed; the other three hooks are the same for both filtering
 * kinds.
 */
#include "PeerFilters.h"

#include "System/SmartHeap.h"

namespace Halvrin::Testing {
namespace {

namespace SmartHeap = ::Halvrin::System::SmartHeap;
using Net::Filter::_Handle;

void PassOpened(_Handle* next, Net::Link::_Handle* link, void*)
{
    Net::Filter::DoOnLinkOpened(next, link);
}

void PassClosed(_Handle* previous, Net::Link::_Handle* link, void*)
{
    Net::Filter::DoOnLinkClosed(previous, link);
}

void PassSend(_Handle* previous, Net::Link::_Handle* link, SmartHeap::_Block* block, unsigned int size, void*)
{
    Net::Filter::DoOnSend(previous, link, block, size);
}

void PassReceived(_Handle* next, Net::Link::_Handle* link, SmartHeap::_Block* block, unsigned int size, void*)
{
    Net::Filter::DoOnReceived(next, link, block, size);
}

// The block handle is also the address of its bytes, so the last byte is read through it. Five
// bytes ending in the marker go on as an event of 4 and then one of 0; the marker alone gives just
// the event of 0.
void EndAtMarker(_Handle* next, Net::Link::_Handle* link, SmartHeap::_Block* block, unsigned int size, void*)
{
    const auto* bytes = reinterpret_cast<const unsigned char*>(block);
    // The test for 0 comes first because size is unsigned and size - 1 would wrap round.
    if (size == 0 || bytes[size - 1] != PeerFilterChain::Marker) {
        Net::Filter::DoOnReceived(next, link, block, size);
        return;
    }
    // What came before the marker, in a use of its own, then the end in the event's.
    if (size > 1)
        Net::Filter::DoOnReceived(next, link, SmartHeap::Copy(block), size - 1);
    Net::Filter::DoOnReceived(next, link, block, 0);
}

} // namespace

std::string ChainName(PeerChain chain)
{
    switch (chain) {
    case PeerChain::None:
        return "NoFilter";
    case PeerChain::Passing:
        return "PassingFilter";
    case PeerChain::EndsAtMarker:
        return "FilterEndsAtMarker";
    }
    return "Unknown";
}

PeerFilterChain::PeerFilterChain(PeerChain kind)
{
    if (kind == PeerChain::None)
        return;
    chain_ = Net::FilterChain::CreateHandle();
    filter_ = Net::Filter::CreateHandle();
    if (chain_ == nullptr || filter_ == nullptr)
        return;
    using LinkHook = void (*)(_Handle*, Net::Link::_Handle*, void*);
    using DataHook = void (*)(_Handle*, Net::Link::_Handle*, SmartHeap::_Block*, unsigned int, void*);
    const LinkHook opened = PassOpened;
    const LinkHook closed = PassClosed;
    const DataHook send = PassSend;
    // Only arriving data can end the stream; a marker in sent data passes like any other byte.
    const DataHook received = kind == PeerChain::EndsAtMarker ? EndAtMarker : PassReceived;
    Net::Filter::SetOnLinkOpened(filter_, opened, nullptr);
    Net::Filter::SetOnLinkClosed(filter_, closed, nullptr);
    Net::Filter::SetOnSend(filter_, send, nullptr);
    Net::Filter::SetOnReceived(filter_, received, nullptr);
    Net::FilterChain::Add(chain_, "peer", filter_);
}

PeerFilterChain::~PeerFilterChain()
{
    // The owners that used the chain are gone by now.
    Net::FilterChain::DestroyHandle(chain_);
    Net::Filter::DestroyHandle(filter_);
}

} // namespace Halvrin::Testing
