#include "Async/DispatchCompletion.h"

#include "Async/AsyncResult.h"

namespace Halvrin::Network::Impl {

void DispatchCompletion(unsigned int, unsigned int bytes, void* overlapped)
{
    if (overlapped == nullptr)
        return;
    AsyncResult* record = AsyncResult::FromOverlapped(static_cast<Sockets::_OVERLAPPED*>(overlapped));
    try {
        record->Complete(bytes);
    } catch (...) {
        delete record;
        throw;
    }
    delete record;
}

} // namespace Halvrin::Network::Impl
