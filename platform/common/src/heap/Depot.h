// The shared store between the threads' caches: per size class, a stack of batches of
// free slots and the slab that fresh slots are cut from. A cache that runs dry takes a
// whole batch and a cache that overflows gives one back, so the depot's lock is taken
// once per batch, not once per allocation.
#pragma once

#include "heap/SlotHeader.h"

namespace Halvrin::System::HeapCore::Depot {

// A batch of free slots of `sizeClass` chained through FreeSlot::next, headed by
// `*head`; returns its length, 0 when no memory is left.
unsigned int TakeBatch(unsigned int sizeClass, FreeSlot** head);

// Stores `length` (at least 1) free slots chained from `head` as one batch.
void PutBatch(unsigned int sizeClass, FreeSlot* head, unsigned int length);

// Gives every empty slab of every class back to the system, the one each class keeps
// for its next growth included. Walks the depot's free slots: for rare moments.
void ReleaseEveryEmptySlab();

// The bytes of all slabs of every class held from the system right now.
long long HeldSlabBytes();

} // namespace Halvrin::System::HeapCore::Depot
