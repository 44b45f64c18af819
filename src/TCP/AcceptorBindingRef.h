// A shared reference to the listening task of one acceptor binding. The count lives on
// the default MPHeap; the drop that brings it to 0 destroys the task, which ends its
// listening and waits for its thread.
//
// References are made and dropped by the acceptor under its bindingsLock; the count
// is atomic all the same, as a copy may be dropped on any thread.
#pragma once

#include <utility>

#include "TCP/ListeningTask.h"

namespace Halvrin::Network::Impl::TCP {

class BindingRef {
public:
    // Takes over `task` with a count of 1. When the count cannot be allocated the task
    // is destroyed and std::bad_alloc thrown, so nothing is left behind.
    explicit BindingRef(AcceptorTask* task);
    BindingRef(const BindingRef& other) noexcept;
    BindingRef(BindingRef&& other) noexcept
        : task_(std::exchange(other.task_, nullptr))
        , count_(std::exchange(other.count_, nullptr))
    { }
    BindingRef& operator=(BindingRef other) noexcept
    {
        std::swap(task_, other.task_);
        std::swap(count_, other.count_);
        return *this;
    }
    ~BindingRef() { Reset(); }

    // Drops this reference; the last one destroys the task.
    void Reset() noexcept;

    AcceptorTask* operator->() const noexcept { return task_; }
    AcceptorTask* Get() const noexcept { return task_; }

private:
    AcceptorTask* task_ = nullptr;
    volatile unsigned int* count_ = nullptr;
};

} // namespace Halvrin::Network::Impl::TCP
