/*
 * Makes filters that may change how data is cut into blocks, but not the bytes or their order. A
 * hook hands its event to the neighbour it was given, through the matching DoOn function: opened
 * and received events go to the next filter, closed events and sends to the previous one. The
 * hooks keep no state and are registered with null user data; MakePassingFilter chooses between
 * the plain and the splitting ones.
 */
#include "interface/PassingFilters.h"

#include <cstring>

#include "System/SmartHeap.h"
#include "support/Require.h"

namespace Halvrin::Fuzzing {
namespace {

namespace Filter = Halvrin::Network::Filter;
namespace Link = Halvrin::Network::Link;
namespace SmartHeap = Halvrin::System::SmartHeap;

using Pass = bool (*)(Filter::_Handle*, Link::_Handle*, SmartHeap::_Block*, unsigned int);

void PassOpened(Filter::_Handle* next, Link::_Handle* link, void*)
{
    Filter::DoOnLinkOpened(next, link);
}

void PassClosed(Filter::_Handle* previous, Link::_Handle* link, void*)
{
    Filter::DoOnLinkClosed(previous, link);
}

void PassSend(Filter::_Handle* previous, Link::_Handle* link, SmartHeap::_Block* block, unsigned int size, void*)
{
    Filter::DoOnSend(previous, link, block, size);
}

void PassReceived(Filter::_Handle* next, Link::_Handle* link, SmartHeap::_Block* block, unsigned int size, void*)
{
    Filter::DoOnReceived(next, link, block, size);
}

// Hands the counted bytes on as two new blocks and gives the event's block back.
void PassInTwo(Pass pass, Filter::_Handle* neighbour, Link::_Handle* link, SmartHeap::_Block* block, unsigned int size)
{
    // 5 bytes become 2 and 3. With 0 or 1 byte `first` is 0, so there is no head and therefore no
    // tail: a null tail stands for too few bytes as well as for a failed allocation.
    const unsigned int first = size / 2;
    SmartHeap::_Block* head = first > 0 ? SmartHeap::Alloc(first) : nullptr;
    SmartHeap::_Block* tail = head != nullptr ? SmartHeap::Alloc(size - first) : nullptr;
    if (tail == nullptr) {
        SmartHeap::Free(head);
        // The event's block goes on whole and is not freed here, because it now belongs to the
        // call it is passed to.
        pass(neighbour, link, block, size);
        return;
    }
    FUZZ_REQUIRE(SmartHeap::GetSize(block) >= size, "an event's block holds the bytes that count");
    std::memcpy(head, block, first);
    std::memcpy(tail, reinterpret_cast<const char*>(block) + first, size - first);
    SmartHeap::Free(block);
    // The head must go first, or the bytes would reach the far end out of order.
    pass(neighbour, link, head, first);
    pass(neighbour, link, tail, size - first);
}

void SplitSend(Filter::_Handle* previous, Link::_Handle* link, SmartHeap::_Block* block, unsigned int size, void*)
{
    PassInTwo(&Filter::DoOnSend, previous, link, block, size);
}

void SplitReceived(Filter::_Handle* next, Link::_Handle* link, SmartHeap::_Block* block, unsigned int size, void*)
{
    PassInTwo(&Filter::DoOnReceived, next, link, block, size);
}

} // namespace

Filter::_Handle* MakePassingFilter(unsigned int variant)
{
    Filter::_Handle* filter = Filter::CreateHandle();
    FUZZ_REQUIRE(filter != nullptr, "a filter can be made");
    const Filter::LinkCallback opened = &PassOpened;
    const Filter::LinkCallback closed = &PassClosed;
    // The three low bits work independently: variant 5 splits sends, passes received blocks whole
    // and sets the closed hook, while variant 2 splits only received blocks and sets no closed
    // hook.
    const Filter::DataCallback send = (variant & 1) != 0 ? &SplitSend : &PassSend;
    const Filter::DataCallback received = (variant & 2) != 0 ? &SplitReceived : &PassReceived;
    Filter::SetOnLinkOpened(filter, opened, nullptr);
    if ((variant & 4) != 0)
        Filter::SetOnLinkClosed(filter, closed, nullptr);
    Filter::SetOnSend(filter, send, nullptr);
    Filter::SetOnReceived(filter, received, nullptr);
    return filter;
}

} // namespace Halvrin::Fuzzing
