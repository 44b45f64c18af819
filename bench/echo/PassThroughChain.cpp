/*
 * Builds a chain whose filters forward each link event unchanged. Opened and received events
 * travel to the next filter, closed events and sends to the previous one. The constructor stops at
 * the first step that fails and clears complete_; the destructor then releases whatever had been
 * made.
 */
#include "PassThroughChain.h"

#include <string>

#include "Network/Filter.h"
#include "Network/FilterChain.h"

namespace EchoServers {

namespace {

namespace Net = ::Halvrin::Network;
using Block = ::Halvrin::System::SmartHeap::_Block;

void PassOpened(Net::Filter::_Handle* next, Net::Link::_Handle* link, void*)
{
    Net::Filter::DoOnLinkOpened(next, link);
}

void PassClosed(Net::Filter::_Handle* prev, Net::Link::_Handle* link, void*)
{
    Net::Filter::DoOnLinkClosed(prev, link);
}

void PassSend(Net::Filter::_Handle* prev, Net::Link::_Handle* link, Block* block, unsigned int size, void*)
{
    Net::Filter::DoOnSend(prev, link, block, size);
}

void PassReceived(Net::Filter::_Handle* next, Net::Link::_Handle* link, Block* block, unsigned int size, void*)
{
    Net::Filter::DoOnReceived(next, link, block, size);
}

} // namespace

PassThroughChain::PassThroughChain(unsigned int length, Net::Filter::_Handle* outer)
{
    if (length == 0 && outer == nullptr)
        return;
    chain_ = Net::FilterChain::CreateHandle();
    complete_ = chain_ != nullptr;
    if (complete_ && outer != nullptr)
        complete_ = Net::FilterChain::Add(chain_, "outer", outer);
    for (unsigned int i = 0; i < length && complete_; ++i) {
        Net::Filter::_Handle* filter = Net::Filter::CreateHandle();
        if (filter == nullptr) {
            complete_ = false;
            break;
        }
        // Recorded before Add, so the destructor frees the filter even when the chain refuses it.
        filters_.push_back(filter);
        Net::Filter::SetOnLinkOpened(filter, &PassOpened, nullptr);
        Net::Filter::SetOnLinkClosed(filter, &PassClosed, nullptr);
        Net::Filter::SetOnSend(filter, &PassSend, nullptr);
        Net::Filter::SetOnReceived(filter, &PassReceived, nullptr);
        // A refused Add ends the loop through its condition. The index keeps the names distinct:
        // "pass-through 0", "pass-through 1".
        complete_ = Net::FilterChain::Add(chain_, ("pass-through " + std::to_string(i)).c_str(), filter);
    }
}

PassThroughChain::~PassThroughChain()
{
    // The chain goes before the filters added to it. The outer filter is not in filters_, so it is
    // left alone.
    Net::FilterChain::DestroyHandle(chain_);
    for (Net::Filter::_Handle* filter : filters_)
        Net::Filter::DestroyHandle(filter);
}

} // namespace EchoServers
