#include "threading/AddressWait.h"

namespace Halvrin::System::Threading::Internal {

// std::atomic's wait is a futex here.
void WaitWhileEquals(std::atomic<int>& word, int value) noexcept
{
    word.wait(value, std::memory_order_relaxed);
}

void WakeOne(std::atomic<int>& word) noexcept
{
    word.notify_one();
}

} // namespace Halvrin::System::Threading::Internal
