// Finished operation records of one socket, kept for its next operations of that
// kind, in a list through the records' `nextKept` member. Any thread may put or take
// at any time: each does so under a flag it only ever tries to take, never waits
// for; a thread that finds the flag taken simply does not keep its record, or does not
// get one, and the heap serves instead.
#pragma once

#include <atomic>

namespace Halvrin::Network::Impl::DatagramLink {

template <class Record, unsigned int MostKept> class RecordShelf {
public:
    // A kept record, now the caller's; null when none is kept.
    Record* Take() noexcept
    {
        if (top_.load(std::memory_order_relaxed) == nullptr || busy_.exchange(true, std::memory_order_acquire))
            return nullptr;
        Record* record = top_.load(std::memory_order_relaxed);
        if (record != nullptr) {
            top_.store(record->nextKept, std::memory_order_relaxed);
            --count_;
        }
        busy_.store(false, std::memory_order_release);
        return record;
    }

    // Keeps `record`; false when the shelf is full or busy, and the record stays the
    // caller's.
    bool Put(Record* record) noexcept
    {
        if (busy_.exchange(true, std::memory_order_acquire))
            return false;
        const bool room = count_ < MostKept;
        if (room) {
            record->nextKept = top_.load(std::memory_order_relaxed);
            top_.store(record, std::memory_order_relaxed);
            ++count_;
        }
        busy_.store(false, std::memory_order_release);
        return room;
    }

    // Destroys every kept record; only while no other thread puts or takes.
    void Clear() noexcept
    {
        Record* record = top_.exchange(nullptr, std::memory_order_acquire);
        count_ = 0;
        while (record != nullptr) {
            Record* next = record->nextKept;
            delete record;
            record = next;
        }
    }

private:
    std::atomic<bool> busy_ { false };
    // Read without the flag only as a hint that there is nothing to take.
    std::atomic<Record*> top_ { nullptr };
    unsigned int count_ = 0; // guarded by busy_
};

} // namespace Halvrin::Network::Impl::DatagramLink
