/*
 * Maps socket handles to records kept in chunks that are made on demand. Allocate picks a slot
 * under slotsLock and returns its record locked and reset. LockedSocket looks a handle up without
 * slotsLock, then checks it again under the record's lock. SocketUse goes through LockedSocket but
 * keeps only a user count, and the last use to end may close the descriptor and call Release.
 */
#include "sockets/SocketTable.h"

#include <array>
#include <atomic>
#include <cstdlib>
#include <deque>
#include <mutex>

#include <unistd.h>

namespace Halvrin::Platform::Sockets::Engine {
namespace {

// Slot 5000 lies in chunk 1 (5000 >> 12) at index 904 (5000 & 4095).
constexpr std::uint32_t ChunkBits = 12;
constexpr std::uint32_t ChunkSize = 1u << ChunkBits;
constexpr std::uint32_t SlotCount = 1u << SocketTable::SlotBits;
constexpr std::uint32_t ChunkCount = SlotCount / ChunkSize;
constexpr std::uint32_t SlotMask = SlotCount - 1;
constexpr std::uint32_t GenerationMask = (1u << SocketTable::GenerationBits) - 1;
// A freed slot waits until this many others are free before it is used again.
constexpr std::size_t ReuseDistance = 1024;

// Generations sit beside the records because Release zeroes a record's handle, and the next
// Allocate of that slot still needs the last generation.
struct Chunk {
    std::array<SocketRecord, ChunkSize> records;
    std::array<std::uint32_t, ChunkSize> generations {};
};

// Chunks are made on first use and live as long as the process, so a record found by
// a stale handle is always memory that may be looked at.
std::array<std::atomic<Chunk*>, ChunkCount> chunks {};

std::mutex slotsLock;
std::deque<std::uint32_t> freeSlots; // guarded by slotsLock
std::uint32_t nextFreshSlot = 1; // slot 0 is never used, so no handle is 0

Chunk* ChunkOf(std::uint32_t slot, bool create)
{
    std::atomic<Chunk*>& entry = chunks[slot >> ChunkBits];
    // Find comes here without slotsLock; the acquire pairs with the release store, so a chunk that
    // is seen is fully built.
    Chunk* chunk = entry.load(std::memory_order_acquire);
    if (chunk == nullptr && create) {
        chunk = new (std::nothrow) Chunk();
        if (chunk != nullptr)
            entry.store(chunk, std::memory_order_release); // only under slotsLock
    }
    return chunk;
}

} // namespace

SocketRecord* SocketTable::Allocate(int fd, int type)
{
    std::uint32_t slot = 0;
    Chunk* chunk = nullptr;
    {
        std::lock_guard<std::mutex> guard(slotsLock);
        if (freeSlots.size() > ReuseDistance || (nextFreshSlot >= SlotCount && !freeSlots.empty())) {
            slot = freeSlots.front();
            freeSlots.pop_front();
            // A freed slot was handed out before, so its chunk exists and needs no null check.
            chunk = ChunkOf(slot, false);
        } else if (nextFreshSlot < SlotCount) {
            chunk = ChunkOf(nextFreshSlot, true);
            if (chunk == nullptr)
                return nullptr;
            // Advanced only once the chunk exists, so a failed allocation uses up no slot.
            slot = nextFreshSlot++;
        } else {
            return nullptr;
        }
    }

    const std::uint32_t index = slot & (ChunkSize - 1);
    SocketRecord* record = &chunk->records[index];
    // Taken after slotsLock is let go: Release takes slotsLock while the record is locked, and the
    // opposite nesting here could deadlock. The caller unlocks the record.
    record->lock.lock();
    const std::uint32_t generation = (chunk->generations[index] + 1) & GenerationMask;
    chunk->generations[index] = generation;
    // Slot 5 in generation 3 gives 3 * 1048576 + 5 = 3145733.
    record->handle = slot | (generation << SlotBits);
    record->fd = fd;
    record->type = type;
    record->open = true;
    record->listening = false;
    record->nonBlocking = false;
    record->mayBeReadable = true;
    record->peerEnded = false;
    record->users = 0;
    record->closeWhenUnused = false;
    record->registration = {};
    record->polled = false;
    record->readinessOnDemand = false;
    record->engineTransfers = false;
    record->completion = nullptr;
    if (record->recentPeers != nullptr)
        record->recentPeers->Clear();
    record->segmentsRefusedFrom = 0;
    return record;
}

SocketRecord* SocketTable::Find(std::uint64_t handle)
{
    // The cast below would drop higher bits and let an oversized value pass for another handle.
    if (handle == 0 || handle > 0xFFFFFFFFu)
        return nullptr;
    const std::uint32_t slot = static_cast<std::uint32_t>(handle) & SlotMask;
    Chunk* chunk = ChunkOf(slot, false);
    if (chunk == nullptr)
        return nullptr;
    return &chunk->records[slot & (ChunkSize - 1)];
}

void SocketTable::Release(SocketRecord* record)
{
    // Read before the handle is zeroed, as the slot number is stored nowhere else in the record.
    const std::uint32_t slot = record->handle & SlotMask;
    record->handle = 0;
    record->fd = -1;
    std::free(record->carried);
    record->carried = nullptr;
    record->carriedLength = 0;
    std::lock_guard<std::mutex> guard(slotsLock);
    freeSlots.push_back(slot);
}

LockedSocket::LockedSocket(std::uint64_t handle)
{
    SocketRecord* record = SocketTable::Find(handle);
    if (record == nullptr)
        return;
    record->lock.lock();
    // The slot may have been released or reused between Find and the lock, so the handle counts
    // only when compared here.
    if (record->handle != handle || !record->open) {
        record->lock.unlock();
        return;
    }
    record_ = record;
}

LockedSocket::~LockedSocket()
{
    if (record_ != nullptr)
        record_->lock.unlock();
}

SocketUse::SocketUse(std::uint64_t handle)
{
    LockedSocket locked(handle);
    if (!locked)
        return;
    record_ = &*locked;
    fd_ = record_->fd;
    // Counted before `locked` unlocks the record at the end of the constructor.
    ++record_->users;
}

SocketUse::~SocketUse()
{
    if (record_ == nullptr)
        return;
    std::lock_guard guard(record_->lock);
    // The descriptor is closed first, since Release overwrites fd with -1.
    if (--record_->users == 0 && record_->closeWhenUnused) {
        ::close(record_->fd);
        SocketTable::Release(record_);
    }
}

} // namespace Halvrin::Platform::Sockets::Engine
