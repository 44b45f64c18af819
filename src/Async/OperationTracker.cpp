#include "Async/OperationTracker.h"

#include <chrono>
#include <cstdint>

#include "Async/ScopedLock.h"

namespace Halvrin::Network::Impl {

OperationTracker::OperationTracker()
{
    emptyEvent_.Set();
}

OperationTracker::~OperationTracker()
{
    ScopedLock guard(lock_);
    FreeToMPHeap(slots_);
    slots_ = nullptr;
    capacity_ = 0;
    keys_ = 0;
    recorded_ = 0;
}

std::size_t OperationTracker::HomeOf(Key key) const noexcept
{
    // Socket numbers come in runs; the multiplication spreads them over the table.
    const std::uint64_t mixed = static_cast<std::uint64_t>(key) * 0x9E3779B97F4A7C15ull;
    return static_cast<std::size_t>(mixed >> 32) & (capacity_ - 1);
}

std::size_t OperationTracker::SlotOf(Key key) const noexcept
{
    std::size_t index = HomeOf(key);
    while (slots_[index].count != 0 && slots_[index].key != key)
        index = (index + 1) & (capacity_ - 1);
    return index;
}

void OperationTracker::Grow()
{
    const std::size_t capacity = capacity_ == 0 ? 16 : capacity_ * 2;
    auto* slots = static_cast<Slot*>(AllocateFromMPHeap(capacity * sizeof(Slot)));
    for (std::size_t i = 0; i < capacity; ++i)
        slots[i] = Slot { 0, 0 };
    Slot* const old = slots_;
    const std::size_t oldCapacity = capacity_;
    slots_ = slots;
    capacity_ = capacity;
    for (std::size_t i = 0; i < oldCapacity; ++i) {
        if (old[i].count != 0)
            slots_[SlotOf(old[i].key)] = old[i];
    }
    FreeToMPHeap(old);
}

void OperationTracker::FreeSlot(std::size_t index) noexcept
{
    const std::size_t mask = capacity_ - 1;
    std::size_t hole = index;
    for (std::size_t next = (hole + 1) & mask; slots_[next].count != 0; next = (next + 1) & mask) {
        // A key may move into the hole when its home is not between the hole and
        // where it sits now (going round the end of the table).
        const std::size_t home = HomeOf(slots_[next].key);
        const bool homeBetween = hole <= next ? (hole < home && home <= next) : (hole < home || home <= next);
        if (!homeBetween) {
            slots_[hole] = slots_[next];
            hole = next;
        }
    }
    slots_[hole].count = 0;
}

void OperationTracker::Add(Key key)
{
    ScopedLock guard(lock_);
    // The event changes in the same critical region as the keys, so a waiter never
    // sees it signalled while a key is recorded. The table grows first: if it cannot,
    // nothing has changed. A key recorded already needs no slot.
    std::size_t index = capacity_ == 0 ? 0 : SlotOf(key);
    if (capacity_ == 0 || slots_[index].count == 0) {
        if ((keys_ + 1) * 4 > capacity_ * 3) {
            Grow();
            index = SlotOf(key);
        }
        slots_[index] = Slot { key, 0 };
        ++keys_;
    }
    ++slots_[index].count;
    if (recorded_++ == 0)
        emptyEvent_.Reset();
}

void OperationTracker::Remove(Key key)
{
    ScopedLock guard(lock_);
    if (capacity_ != 0) {
        const std::size_t index = SlotOf(key);
        if (slots_[index].count != 0) {
            if (--slots_[index].count == 0) {
                FreeSlot(index);
                --keys_;
            }
            --recorded_;
        }
    }
    if (recorded_ == 0)
        emptyEvent_.Set();
}

bool OperationTracker::PassOnIfEmpty()
{
    ScopedLock guard(lock_);
    if (recorded_ != 0)
        return false;
    // The Wait that woke us consumed the signal; give it back for the next waiter.
    emptyEvent_.Set();
    return true;
}

void OperationTracker::Wait()
{
    // A wake-up can be stale: keys may have been added again between the Remove that
    // signalled and this thread running. Then the wait goes on until the next Remove
    // that leaves the tracker empty.
    for (;;) {
        emptyEvent_.Wait();
        if (PassOnIfEmpty())
            return;
    }
}

bool OperationTracker::Wait(unsigned int milliseconds)
{
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        const unsigned int limit = left.count() > 0 ? static_cast<unsigned int>(left.count()) : 0;
        if (!emptyEvent_.Wait(limit))
            return false;
        if (PassOnIfEmpty())
            return true;
    }
}

} // namespace Halvrin::Network::Impl
