/*
 * Ties the pool to DispatchCompletion through one completion task; the link sets the delivery
 * functions afterwards.
 */
#include "DatagramLink/DatagramOwner.h"

#include "Async/DispatchCompletion.h"

namespace Halvrin::Network::Impl::DatagramLink {

DatagramOwner::DatagramOwner(ThreadPool::_Handle* pool)
    : pool(pool)
    , ioTask(std::make_unique<AsyncIOTaskHolder>(&DispatchCompletion, pool))
{ }

} // namespace Halvrin::Network::Impl::DatagramLink
