// The one completion function of the library: every overlapped operation posted on a
// bound socket, and every record queued as a work item, ends here on a pool thread.
#pragma once

namespace Halvrin::Network::Impl {

// Turns `overlapped` back into its AsyncResult, runs Complete(bytes) and destroys the
// record. `status` is not looked at: a failed operation completes with 0 bytes. A
// null `overlapped` does nothing. The record is destroyed also when Complete throws;
// the exception ends here and never reaches the pool.
void DispatchCompletion(unsigned int status, unsigned int bytes, void* overlapped);

} // namespace Halvrin::Network::Impl
