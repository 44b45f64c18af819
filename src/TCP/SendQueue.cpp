/*
 * Checks an entry's block on construction and frees it on destruction.
 */
#include "TCP/SendQueue.h"

#include "Frame/SetupFailed.h"

namespace Halvrin::Network::Impl::TCP {
namespace {

SmartHeap::_Block* AtLeast(SmartHeap::_Block* block, unsigned int size)
{
    // A throw here leaves the block's use with the caller, as the entry's destructor does not run.
    if (SmartHeap::GetSize(block) < size)
        throw SetupFailed("SendEntry: the block is smaller than the size to send");
    return block;
}

} // namespace

SendEntry::SendEntry(SmartHeap::_Block* block, unsigned int size)
    : block(AtLeast(block, size))
    , remaining(size)
{ }

SendEntry::~SendEntry()
{
    SmartHeap::Free(block);
}

} // namespace Halvrin::Network::Impl::TCP
