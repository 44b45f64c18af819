// Reference-counted data blocks. The block pointer is the address of the block's
// first data byte, so a block is passed wherever a data pointer is expected.
#pragma once

#include "System/Export.h"

namespace Halvrin::System::SmartHeap {

struct _Block;

// A block of `size` writable bytes with use count 1; null when memory is exhausted.
HALVRIN_SYSTEM_API _Block* Alloc(unsigned int size);

// Gives back one use; the last use frees the block. Null does nothing.
HALVRIN_SYSTEM_API void Free(_Block* block);

// The block's size in bytes; 0 for null.
HALVRIN_SYSTEM_API unsigned int GetSize(_Block* block);

// One more use of the same contents, which stays valid until it is freed itself.
// Neither use may write the contents afterwards. Null gives null.
HALVRIN_SYSTEM_API _Block* Copy(_Block* block);

// A block of the new size holding the old leading bytes; the old pointer must not be
// used again. Shrinking a block nobody else uses happens in place. Null when memory
// is exhausted; the old block is then still valid and still the caller's.
HALVRIN_SYSTEM_API _Block* Realloc(_Block* block, unsigned int size);

} // namespace Halvrin::System::SmartHeap
