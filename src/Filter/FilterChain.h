// A filter chain: the application's filters in the order of addition, closed at both
// ends by the chain's own end filter, whose hooks hand each event back to the link.
//
// With filters e1 .. en: e1's prev and en's next are the end filter, and neighbours in
// between point at each other. The chain only picks the filter where an event starts;
// the filters' hooks carry it along from there. The end filter's own neighbours take
// no part in the line and nothing reads them; they start out pointing at the end
// filter itself and removals only ever set them to other filters, never to null. So
// the end filter always counts as standing in a chain, and a program that reached it
// through GetPrev or GetNext cannot add it to one.
//
// The chain takes no lock: dispatch reads the entries on many threads at once, and the
// program changes them only while no link uses the chain.
#pragma once

#include "Filter/Filter.h"
#include "Filter/IFilterChain.h"
#include "System/MPHeapAllocator.h"

namespace Halvrin::Network::Impl {

class FilterChain final : public IFilterChain {
public:
    FilterChain() noexcept;

    // Leaves the filters alone, neighbours and all: the program may already have
    // destroyed them (in the reverse order of creation, filters before their chain).
    ~FilterChain() override = default;

    bool Add(const char* name, IFilter* filter) override;
    bool Remove(const char* name) override;
    IFilter* Find(const char* name) override;

    void DoOnLinkOpened(TCP::ILink* link) override;
    void DoOnLinkClosed(TCP::ILink* link) override;
    void DoOnSend(TCP::ILink* link, SmartHeap::_Block* block, unsigned int size) override;
    void DoOnReceived(TCP::ILink* link, SmartHeap::_Block* block, unsigned int size) override;
    void DoOnLinkClosing(TCP::ILink* link) override;

private:
    struct FilterEntry {
        MPHeapString name; // a copy of the name given to Add
        IFilter* filter; // not owned
    };
    using Entries = MPHeapVector<FilterEntry>;

    Entries::iterator FindEntry(const char* name);

    // Where events start: the first or last filter, or the end filter when there are
    // none.
    IFilter& SocketEnd();
    IFilter& ApplicationEnd();

    // Joins the filter's two neighbours to each other and leaves it with none.
    static void Unlink(IFilter& filter);

    Filter endFilter_;
    Entries entries_;
};

} // namespace Halvrin::Network::Impl
