#include "Filter/FilterChain.h"

#include <cstring>
#include <utility>

#include "Frame/LastError.h"
#include "TCP/LinkHandle.h"

namespace Halvrin::Network::Impl {
namespace {

// The end filter's hooks. Each runs under the link's lock, taken by the end filter,
// and ignores the neighbour and the user data it is handed.
void DeliverOpened(Network::Filter::_Handle*, Network::Link::_Handle* link, void*)
{
    TCP::FromHandle(link)->DeliverLinkOpened();
}

void DeliverClosed(Network::Filter::_Handle*, Network::Link::_Handle* link, void*)
{
    TCP::FromHandle(link)->DeliverLinkClosed();
}

// The block reference that travelled with the event becomes the link's.
void DeliverSend(
    Network::Filter::_Handle*, Network::Link::_Handle* link, SmartHeap::_Block* block, unsigned int size, void*)
{
    TCP::FromHandle(link)->DeliverSend(block, size);
}

void DeliverReceived(
    Network::Filter::_Handle*, Network::Link::_Handle* link, SmartHeap::_Block* block, unsigned int size, void*)
{
    TCP::FromHandle(link)->DeliverReceived(block, size);
}

// The closing event has nothing to hand to the link: the link closes once it returns.
// A hook is set all the same, since the end filter's own neighbour is itself and an
// end filter without the hook would pass the event on to itself for ever.
void ClosingReachedEnd(Network::Filter::_Handle*, Network::Link::_Handle*, void*) { }

} // namespace

FilterChain::FilterChain() noexcept
{
    endFilter_.SetOnLinkOpened(&DeliverOpened, this);
    endFilter_.SetOnLinkClosed(&DeliverClosed, this);
    endFilter_.SetOnSend(&DeliverSend, this);
    endFilter_.SetOnReceived(&DeliverReceived, this);
    endFilter_.SetOnLinkClosing(&ClosingReachedEnd, this);
    endFilter_.SetPrev(&endFilter_);
    endFilter_.SetNext(&endFilter_);
}

FilterChain::Entries::iterator FilterChain::FindEntry(const char* name)
{
    const std::size_t length = std::strlen(name);
    for (auto entry = entries_.begin(); entry != entries_.end(); ++entry) {
        if (entry->name.size() == length && std::memcmp(entry->name.data(), name, length) == 0)
            return entry;
    }
    return entries_.end();
}

bool FilterChain::Add(const char* name, IFilter* filter)
{
    if (name == nullptr || filter == nullptr) {
        SetLastError(ErrorCode::InvalidArgument);
        return false;
    }
    // A filter has one place in one line; linking it a second time would turn the
    // line into a cycle that events run round for ever.
    if (FindEntry(name) != entries_.end() || filter->GetPrev() != nullptr || filter->GetNext() != nullptr) {
        SetLastError(ErrorCode::AlreadyExists);
        return false;
    }

    FilterEntry entry { MPHeapString(name), filter };

    if (entries_.empty()) {
        filter->SetNext(&endFilter_);
        filter->SetPrev(&endFilter_);
    } else {
        IFilter* const last = entries_.back().filter;
        filter->SetNext(last->GetNext());
        last->SetNext(filter);
        filter->SetPrev(last);
    }

    try {
        entries_.push_back(std::move(entry));
    } catch (...) {
        // No room for the entry: the filter must not stay in a line that the chain
        // does not know it holds.
        Unlink(*filter);
        throw;
    }
    SetLastError(ErrorCode::Success);
    return true;
}

bool FilterChain::Remove(const char* name)
{
    if (name == nullptr) {
        SetLastError(ErrorCode::InvalidArgument);
        return false;
    }
    const auto entry = FindEntry(name);
    if (entry == entries_.end()) {
        SetLastError(ErrorCode::NotFound);
        return false;
    }
    Unlink(*entry->filter);
    entries_.erase(entry);
    SetLastError(ErrorCode::Success);
    return true;
}

IFilter* FilterChain::Find(const char* name)
{
    if (name == nullptr) {
        SetLastError(ErrorCode::InvalidArgument);
        return nullptr;
    }
    const auto entry = FindEntry(name);
    if (entry == entries_.end()) {
        SetLastError(ErrorCode::NotFound);
        return nullptr;
    }
    SetLastError(ErrorCode::Success);
    return entry->filter;
}

void FilterChain::Unlink(IFilter& filter)
{
    // Either neighbour may be the end filter; its fields then take values that
    // nothing reads, and never null, so it keeps counting as standing in a chain.
    IFilter* const prev = filter.GetPrev();
    IFilter* const next = filter.GetNext();
    prev->SetNext(next);
    next->SetPrev(prev);
    filter.SetPrev(nullptr);
    filter.SetNext(nullptr);
}

IFilter& FilterChain::SocketEnd()
{
    return entries_.empty() ? static_cast<IFilter&>(endFilter_) : *entries_.front().filter;
}

IFilter& FilterChain::ApplicationEnd()
{
    return entries_.empty() ? static_cast<IFilter&>(endFilter_) : *entries_.back().filter;
}

void FilterChain::DoOnLinkOpened(TCP::ILink* link)
{
    SocketEnd().DoOnLinkOpened(TCP::ToHandle(link));
}

void FilterChain::DoOnReceived(TCP::ILink* link, SmartHeap::_Block* block, unsigned int size)
{
    SocketEnd().DoOnReceived(TCP::ToHandle(link), block, size);
}

void FilterChain::DoOnSend(TCP::ILink* link, SmartHeap::_Block* block, unsigned int size)
{
    ApplicationEnd().DoOnSend(TCP::ToHandle(link), block, size);
}

void FilterChain::DoOnLinkClosing(TCP::ILink* link)
{
    ApplicationEnd().DoOnLinkClosing(TCP::ToHandle(link));
}

void FilterChain::DoOnLinkClosed(TCP::ILink* link)
{
    ApplicationEnd().DoOnLinkClosed(TCP::ToHandle(link));
}

} // namespace Halvrin::Network::Impl
