// The public small-object heap: HeapCore plus the test switch and the live count.
#include "System/MPHeap.h"

#include "TestSwitchState.h"
#include "heap/HeapCore.h"

namespace Halvrin::System::MPHeap {

namespace Switches = Testing::Internal;

// There is one heap, the default one; every handle names it.
void* Alloc(_Handle*, unsigned int size)
{
    if (Switches::ConsumeAllocationFailure(Testing::Heap::MPHeap))
        return nullptr;
    void* memory = HeapCore::Allocate(size);
    if (memory != nullptr)
        Switches::CountHeapAllocation(1);
    return memory;
}

void Free(_Handle*, void* memory)
{
    if (memory == nullptr)
        return;
    HeapCore::Release(memory);
    Switches::CountHeapAllocation(-1);
}

void ReleaseThreadCache()
{
    HeapCore::ReleaseFreeMemory();
}

} // namespace Halvrin::System::MPHeap
