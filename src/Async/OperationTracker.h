// The sockets whose work is still under way on the pool, so that their owner can wait
// until none is left before it is destroyed or stopped.
//
// The owner adds a socket when it hands work for it to the pool; the work removes it
// when it has finished. Add and Remove come from any thread (application threads,
// listening threads, pool threads). Wait runs on the owner's thread and never holds the
// tracker's lock while it blocks, so the Remove it waits for can get in.
#pragma once

#include <cstddef>

#include "System/Imports.h"
#include "System/MPHeapAllocator.h"

namespace Halvrin::Network::Impl {

class OperationTracker {
public:
    using Key = Sockets::SOCKET;

    // A new tracker is empty, and signalled: a Wait on it returns at once.
    OperationTracker();
    // Forgets the keys left; does not wait (the owner waits first).
    ~OperationTracker();
    OperationTracker(const OperationTracker&) = delete;
    OperationTracker& operator=(const OperationTracker&) = delete;

    // Records `key`; a key may be recorded more than once, and needs one Remove for
    // each time. Throws std::bad_alloc, with nothing recorded, when memory runs out.
    void Add(Key key);

    // Forgets one recorded `key`, if there is one. A Remove that leaves nothing
    // recorded, also one that forgot nothing, releases the waiters. Costs the same
    // however many keys are recorded, so an owner that closes n links spends O(n).
    void Remove(Key key);

    // Blocks until nothing is recorded. It may be called any number of times, also by
    // several threads at once, and returns at once while the tracker is empty: the
    // waiter that is woken finds the tracker empty and passes the signal on, so the
    // event stays signalled for as long as nothing is recorded.
    void Wait();

    // The same with a time limit; false when keys were still recorded when it ran out.
    // A limit of 0 only looks.
    bool Wait(unsigned int milliseconds);

private:
    // One recorded key and how often it is recorded; a count of 0 marks a free slot.
    struct Slot {
        Key key;
        std::size_t count;
    };

    // True, with the event signalled again, when nothing is recorded.
    bool PassOnIfEmpty();
    // The slot of `key`, or of the free slot where it would go; with lock_ held and
    // slots_ made.
    std::size_t SlotOf(Key key) const noexcept;
    // The slot where `key` belongs when nothing else is in the way.
    std::size_t HomeOf(Key key) const noexcept;
    // Twice the slots (16 at first), the keys moved over; throws std::bad_alloc with
    // nothing changed.
    void Grow();
    // Frees slot `index`, moving the keys of the run behind it up so that each can
    // still be found from its home slot.
    void FreeSlot(std::size_t index) noexcept;

    Threading::CriticalSection lock_ { 4000 };
    Threading::AutoResetEvent emptyEvent_ { false };
    // How often each key is recorded, in a table of slots found by linear probing:
    // equal keys are interchangeable, so a count says all that a list of them would,
    // and a table of slots costs an owner with many links a fraction of a node per
    // key. `recorded_` is the sum of the counts, `keys_` the slots in use; the table
    // is never more than three quarters full.
    Slot* slots_ = nullptr;
    std::size_t capacity_ = 0; // a power of two, or 0 before the first Add
    std::size_t keys_ = 0;
    std::size_t recorded_ = 0;
};

} // namespace Halvrin::Network::Impl
