// Reference-counted blocks. A block is one HeapCore allocation: a BlockHeader, then the
// data, whose address is the block pointer. The capacity is all that the allocation
// really provides, so a block nobody shares grows or shrinks within it without moving.
#include "System/SmartHeap.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "TestSwitchState.h"
#include "heap/HeapCore.h"

namespace Halvrin::System::SmartHeap {

namespace {

namespace Switches = Testing::Internal;

struct alignas(16) BlockHeader {
    std::atomic<std::uint32_t> uses;
    std::uint32_t size;
    std::uint32_t capacity;
    std::uint32_t reserved;
};
static_assert(sizeof(BlockHeader) == 16, "the data must stay 16-byte aligned");

BlockHeader* HeaderOf(_Block* block)
{
    return reinterpret_cast<BlockHeader*>(reinterpret_cast<char*>(block) - sizeof(BlockHeader));
}

_Block* BlockOf(BlockHeader* header)
{
    return reinterpret_cast<_Block*>(reinterpret_cast<char*>(header) + sizeof(BlockHeader));
}

_Block* AllocateBlock(unsigned int size)
{
    if (Switches::ConsumeAllocationFailure(Testing::Heap::SmartHeap))
        return nullptr;
    const std::size_t bytes = HeapCore::UsableSize(sizeof(BlockHeader) + std::size_t { size });
    void* memory = HeapCore::Allocate(bytes);
    if (memory == nullptr)
        return nullptr;
    // A large block's usable size is what was asked for; a small one's the whole slot,
    // which never exceeds 32 KiB, so the capacity always fits its field.
    auto* header = new (memory) BlockHeader { { 1 }, size, static_cast<std::uint32_t>(bytes - sizeof(BlockHeader)), 0 };
    Switches::CountBlock(1);
    return BlockOf(header);
}

} // namespace

_Block* Alloc(unsigned int size)
{
    return AllocateBlock(size);
}

void Free(_Block* block)
{
    if (block == nullptr)
        return;
    BlockHeader* header = HeaderOf(block);
    // acq_rel: the last user sees every write the other users made before their Free.
    const std::uint32_t before = header->uses.fetch_sub(1, std::memory_order_acq_rel);
    if (before == 1) {
        header->~BlockHeader();
        HeapCore::Release(header);
        Switches::CountBlock(-1);
    } else if (before == 0) {
        std::fputs("Halvrin.System: SmartHeap block freed more often than it was used\n", stderr);
        std::abort();
    }
}

unsigned int GetSize(_Block* block)
{
    return block == nullptr ? 0 : HeaderOf(block)->size;
}

_Block* Copy(_Block* block)
{
    if (block == nullptr)
        return nullptr;
    // The caller holds a use, so the count cannot reach 0 meanwhile.
    HeaderOf(block)->uses.fetch_add(1, std::memory_order_relaxed);
    return block;
}

_Block* Realloc(_Block* block, unsigned int size)
{
    if (block == nullptr)
        return AllocateBlock(size);
    BlockHeader* header = HeaderOf(block);
    // Only the caller holds a use, so nobody can add one while the size changes.
    if (header->uses.load(std::memory_order_acquire) == 1 && size <= header->capacity) {
        header->size = size;
        return block;
    }
    _Block* moved = AllocateBlock(size);
    if (moved == nullptr)
        return nullptr;
    std::memcpy(moved, block, std::min(size, header->size));
    Free(block);
    return moved;
}

} // namespace Halvrin::System::SmartHeap
