#include "Async/DispatchCompletion.h"

#include "Async/AsyncResult.h"

namespace Halvrin::Network::Impl {

void DispatchCompletion(unsigned int status, unsigned int bytes, void* overlapped)
{
    if (overlapped == nullptr)
        return;
    AsyncResult* record = AsyncResult::FromOverlapped(static_cast<Sockets::_OVERLAPPED*>(overlapped));
    record->SetStatus(status);
    try {
        record->Complete(bytes);
    } catch (...) {
        // The operation has completed and the exception has nowhere to go: it must not
        // leave into the pool's thread, which belongs to the System library (on
        // Windows the two libraries do not even share an unwinder, and an exception
        // crossing into the pool would end the process).
    }
    record->Dispose();
}

} // namespace Halvrin::Network::Impl
