// A byte stream as a list of chunks. Write copies into the free end of the last chunk
// and adds chunks as needed; Read, Peek and Skip walk from the first chunk. No byte is
// ever moved once written, and each call costs what it copies plus one step per chunk
// it crosses.
//
// Chunks come from the MPHeap (and so honour its test switch). The smallest chunk is
// one 4 KiB allocation; a longer write gets one chunk of its remaining length. One
// emptied chunk of the smallest size is kept as a spare, so that a stream that is
// drained as fast as it is filled does not allocate at all.
//
// WriteBlock appends a block without copying it: its chunk is a small record that
// holds the block's use and points at the block's bytes. Nothing is ever written
// after such a chunk's bytes, and the block goes back to its heap as soon as the
// chunk has been consumed. One emptied record is kept as a spare, like a small chunk.
#include "System/Stream.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <new>

#include "System/MPHeap.h"
#include "System/SmartHeap.h"
#include "heap/HeapCore.h"

namespace Halvrin::System::Stream {

namespace {

struct Chunk {
    Chunk* next;
    std::uint32_t capacity; // a block's chunk is full: capacity == end
    std::uint32_t begin; // the first byte not yet consumed
    std::uint32_t end; // one past the last byte written
    SmartHeap::_Block* block; // the block whose bytes this chunk holds, or null: its own bytes follow it

    char* Data() { return block != nullptr ? reinterpret_cast<char*>(block) : reinterpret_cast<char*>(this + 1); }
    std::uint32_t Held() const { return end - begin; }
};

constexpr std::size_t kSmallChunkBytes = 4096;
constexpr std::uint32_t kSmallChunkCapacity = kSmallChunkBytes - sizeof(Chunk);

} // namespace

struct _Handle {
    Chunk* head = nullptr;
    Chunk* tail = nullptr;
    Chunk* spare = nullptr;
    Chunk* spareBlockChunk = nullptr; // an emptied record of a block's chunk, block null
    // 64 bits: many writes may together hold more than an unsigned int counts.
    std::uint64_t size = 0;
};

namespace {

Chunk* NewChunk(_Handle* stream, std::size_t wanted)
{
    if (wanted <= kSmallChunkCapacity && stream->spare != nullptr) {
        Chunk* chunk = stream->spare;
        stream->spare = nullptr;
        chunk->next = nullptr;
        chunk->begin = chunk->end = 0;
        return chunk;
    }
    const std::size_t bytes
        = HeapCore::UsableSize(std::max(kSmallChunkBytes, sizeof(Chunk) + std::min<std::size_t>(wanted, UINT_MAX)));
    void* memory = MPHeap::Alloc(nullptr, static_cast<unsigned int>(std::min<std::size_t>(bytes, UINT_MAX)));
    if (memory == nullptr)
        return nullptr;
    const auto capacity = static_cast<std::uint32_t>(std::min<std::size_t>(bytes - sizeof(Chunk), UINT_MAX));
    return new (memory) Chunk { nullptr, capacity, 0, 0, nullptr };
}

// Gives a block's use back and keeps one emptied record of a block's chunk for the
// next WriteBlock; frees the other chunks but one emptied small chunk, kept for the
// next write.
void RetireChunk(_Handle* stream, Chunk* chunk)
{
    if (chunk->block != nullptr) {
        SmartHeap::Free(chunk->block);
        chunk->block = nullptr;
        if (stream->spareBlockChunk == nullptr) {
            stream->spareBlockChunk = chunk;
            return;
        }
        MPHeap::Free(nullptr, chunk);
        return;
    }
    if (stream->spare == nullptr && chunk->capacity <= kSmallChunkCapacity) {
        stream->spare = chunk;
        return;
    }
    MPHeap::Free(nullptr, chunk);
}

// Copies up to `size` bytes from the front into `buffer` (when not null) and, when
// `consume`, drops them. Returns the bytes taken.
unsigned int TakeFront(_Handle* stream, char* buffer, unsigned int size, bool consume)
{
    const unsigned int total = static_cast<unsigned int>(std::min<std::uint64_t>(size, stream->size));
    unsigned int left = total;
    Chunk* chunk = stream->head;
    while (left > 0) {
        const std::uint32_t step = std::min(left, chunk->Held());
        if (buffer != nullptr) {
            std::memcpy(buffer, chunk->Data() + chunk->begin, step);
            buffer += step;
        }
        left -= step;
        Chunk* next = chunk->next;
        if (consume) {
            chunk->begin += step;
            if (chunk->Held() == 0) {
                if (chunk == stream->tail && chunk->block == nullptr) {
                    chunk->begin = chunk->end = 0; // the last chunk stays, empty, for the next write
                } else {
                    // A block's chunk is never written to again, so it goes even when
                    // it is the last one.
                    stream->head = next;
                    if (chunk == stream->tail)
                        stream->tail = nullptr;
                    RetireChunk(stream, chunk);
                }
            }
        }
        chunk = next;
    }
    if (consume)
        stream->size -= total;
    return total;
}

} // namespace

_Handle* CreateHandle()
{
    void* memory = MPHeap::Alloc(nullptr, sizeof(_Handle));
    if (memory == nullptr)
        return nullptr;
    return new (memory) _Handle;
}

void DestroyHandle(_Handle* stream)
{
    if (stream == nullptr)
        return;
    Clear(stream);
    MPHeap::Free(nullptr, stream->spare);
    MPHeap::Free(nullptr, stream->spareBlockChunk);
    stream->~_Handle();
    MPHeap::Free(nullptr, stream);
}

unsigned int Write(_Handle* stream, const void* data, unsigned int size)
{
    if (stream == nullptr || (data == nullptr && size != 0))
        return 0;
    const char* source = static_cast<const char*>(data);
    unsigned int left = size;
    while (left > 0) {
        Chunk* tail = stream->tail;
        if (tail == nullptr || tail->end == tail->capacity) {
            Chunk* chunk = NewChunk(stream, left);
            if (chunk == nullptr)
                break; // out of memory: what was appended so far stays
            if (tail == nullptr)
                stream->head = chunk;
            else
                tail->next = chunk;
            stream->tail = tail = chunk;
        }
        const std::uint32_t step = std::min(left, tail->capacity - tail->end);
        std::memcpy(tail->Data() + tail->end, source, step);
        tail->end += step;
        source += step;
        left -= step;
    }
    const unsigned int written = size - left;
    stream->size += written;
    return written;
}

unsigned int WriteBlock(_Handle* stream, SmartHeap::_Block* block, unsigned int size)
{
    if (stream == nullptr || block == nullptr || size == 0 || size > SmartHeap::GetSize(block))
        return 0;
    Chunk* chunk = stream->spareBlockChunk;
    if (chunk != nullptr) {
        stream->spareBlockChunk = nullptr;
    } else {
        void* memory = MPHeap::Alloc(nullptr, sizeof(Chunk));
        if (memory == nullptr)
            return 0; // the use is still the caller's
        chunk = new (memory) Chunk {};
    }
    *chunk = Chunk { nullptr, size, 0, size, block };
    if (stream->tail == nullptr)
        stream->head = chunk;
    else
        stream->tail->next = chunk;
    stream->tail = chunk;
    stream->size += size;
    return size;
}

bool Clear(_Handle* stream)
{
    if (stream == nullptr)
        return false;
    Chunk* chunk = stream->head;
    while (chunk != nullptr) {
        Chunk* next = chunk->next;
        RetireChunk(stream, chunk);
        chunk = next;
    }
    stream->head = stream->tail = nullptr;
    stream->size = 0;
    return true;
}

unsigned int GetSize(_Handle* stream)
{
    if (stream == nullptr)
        return 0;
    return static_cast<unsigned int>(std::min<std::uint64_t>(stream->size, UINT_MAX));
}

unsigned int Read(_Handle* stream, void* buffer, unsigned int size)
{
    if (stream == nullptr || buffer == nullptr)
        return 0;
    return TakeFront(stream, static_cast<char*>(buffer), size, true);
}

unsigned int Peek(_Handle* stream, void* buffer, unsigned int size)
{
    if (stream == nullptr || buffer == nullptr)
        return 0;
    return TakeFront(stream, static_cast<char*>(buffer), size, false);
}

unsigned int Skip(_Handle* stream, unsigned int size)
{
    if (stream == nullptr)
        return 0;
    return TakeFront(stream, nullptr, size, true);
}

} // namespace Halvrin::System::Stream
