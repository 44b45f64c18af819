/*
 * Shares one listening task through a separately allocated count that copies point at; the Reset
 * that takes it to 0 frees the count, then deletes the task.
 */
#include "TCP/AcceptorBindingRef.h"

#include "System/MPHeapAllocator.h"

namespace Halvrin::Network::Impl::TCP {

BindingRef::BindingRef(AcceptorTask* task)
    : task_(task)
{
    void* count = nullptr;
    try {
        count = AllocateFromMPHeap(sizeof(unsigned int));
    } catch (...) {
        delete task_;
        task_ = nullptr;
        throw;
    }
    count_ = static_cast<volatile unsigned int*>(count);
    *count_ = 1;
}

BindingRef::BindingRef(const BindingRef& other) noexcept
    : task_(other.task_)
    , count_(other.count_)
{
    if (count_ != nullptr)
        Threading::Interlocked::Increment(count_);
}

void BindingRef::Reset() noexcept
{
    // Emptying both members first makes a repeated Reset, or the destructor after one, find null
    // and do nothing.
    volatile unsigned int* const count = std::exchange(count_, nullptr);
    AcceptorTask* const task = std::exchange(task_, nullptr);
    if (count == nullptr || Threading::Interlocked::Decrement(count) != 0)
        return;
    FreeToMPHeap(const_cast<unsigned int*>(count));
    delete task;
}

} // namespace Halvrin::Network::Impl::TCP
