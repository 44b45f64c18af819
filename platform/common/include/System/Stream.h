// A byte stream: appended at the back, read from the front. It is a list of chunks,
// so appending never moves bytes already held and reading never shifts the rest.
// A stream is not locked by itself.
#pragma once

#include "System/Export.h"

namespace Halvrin::System::SmartHeap {
struct _Block;
} // namespace Halvrin::System::SmartHeap

namespace Halvrin::System::Stream {

struct _Handle;

// A new empty stream; null when memory is exhausted.
HALVRIN_SYSTEM_API _Handle* CreateHandle();
HALVRIN_SYSTEM_API void DestroyHandle(_Handle* stream);

// Appends `size` bytes; returns the bytes appended (fewer only when memory ran out).
HALVRIN_SYSTEM_API unsigned int Write(_Handle* stream, const void* data, unsigned int size);

// Appends the first `size` bytes of `block` without copying them: the stream takes
// over the caller's use of the block and gives it back once those bytes have been
// consumed (or the stream is cleared). Nobody may write to the block meanwhile.
// Returns `size`; 0 when nothing was appended (a null stream or block, a size of 0 or
// beyond the block's, no memory for the chunk's record), and the use is then still
// the caller's.
HALVRIN_SYSTEM_API unsigned int WriteBlock(_Handle* stream, SmartHeap::_Block* block, unsigned int size);

// Empties the stream. False only for a null stream.
HALVRIN_SYSTEM_API bool Clear(_Handle* stream);

// Bytes waiting to be read (0 for null).
HALVRIN_SYSTEM_API unsigned int GetSize(_Handle* stream);

// Copies up to `size` bytes from the front into `buffer` and consumes them.
HALVRIN_SYSTEM_API unsigned int Read(_Handle* stream, void* buffer, unsigned int size);

// Copies up to `size` bytes from the front without consuming them.
HALVRIN_SYSTEM_API unsigned int Peek(_Handle* stream, void* buffer, unsigned int size);

// Consumes up to `size` bytes without copying them.
HALVRIN_SYSTEM_API unsigned int Skip(_Handle* stream, unsigned int size);

} // namespace Halvrin::System::Stream
