// A byte stream: appended at the back, read from the front. It is a list of chunks,
// so appending never moves bytes already held and reading never shifts the rest.
// A stream is not locked by itself.
#pragma once

#include "System/Export.h"

namespace Halvrin::System::Stream {

struct _Handle;

// A new empty stream; null when memory is exhausted.
HALVRIN_SYSTEM_API _Handle* CreateHandle();
HALVRIN_SYSTEM_API void DestroyHandle(_Handle* stream);

// Appends `size` bytes; returns the bytes appended (fewer only when memory ran out).
HALVRIN_SYSTEM_API unsigned int Write(_Handle* stream, const void* data, unsigned int size);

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
