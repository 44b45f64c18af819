// What a run of a scenario is made to suffer: nothing (the counting run), the failure
// of exactly one allocation of one heap, or the refusal of exactly one work item, each
// numbered from the start of the run and made by whichever thread reaches it.
#pragma once

#include <string>

#include "System/TestSwitches.h"

namespace Halvrin::Testing::Faults {

namespace Switches = ::Halvrin::System::Testing;

enum class Injection { None, MPHeapAllocation, SmartHeapAllocation, WorkItem };

inline const char* NameOf(Injection injection)
{
    switch (injection) {
    case Injection::MPHeapAllocation:
        return "mpheap";
    case Injection::SmartHeapAllocation:
        return "smartheap";
    case Injection::WorkItem:
        return "workitem";
    case Injection::None:
        break;
    }
    return "none";
}

// The calls a run made: allocations of each heap and QueueWorkItem calls.
struct CallCounts {
    unsigned long mpheap = 0;
    unsigned long smartheap = 0;
    unsigned long workItems = 0;

    unsigned long Of(Injection injection) const
    {
        switch (injection) {
        case Injection::MPHeapAllocation:
            return mpheap;
        case Injection::SmartHeapAllocation:
            return smartheap;
        case Injection::WorkItem:
            return workItems;
        case Injection::None:
            break;
        }
        return 0;
    }
};

// Starts counting every kind from 0 and arms `injection` at call `nth` (1 is the first
// call of the run). Called between runs, while no thread of the library is running.
inline void Arm(Injection injection, unsigned long nth)
{
    Switches::ResetAll();
    Switches::MarkAllocations(Switches::Heap::MPHeap);
    Switches::MarkAllocations(Switches::Heap::SmartHeap);
    Switches::MarkWorkItems();
    switch (injection) {
    case Injection::MPHeapAllocation:
        Switches::FailAllocationAt(Switches::Heap::MPHeap, nth);
        break;
    case Injection::SmartHeapAllocation:
        Switches::FailAllocationAt(Switches::Heap::SmartHeap, nth);
        break;
    case Injection::WorkItem:
        Switches::RefuseWorkItemAt(nth);
        break;
    case Injection::None:
        break;
    }
}

inline CallCounts CountsSinceArm()
{
    return { Switches::AllocationsSinceMark(Switches::Heap::MPHeap),
        Switches::AllocationsSinceMark(Switches::Heap::SmartHeap), Switches::WorkItemsSinceMark() };
}

// Whether the armed failure has happened yet.
inline bool Happened(Injection injection)
{
    switch (injection) {
    case Injection::MPHeapAllocation:
        return Switches::AllocationFailureHappened(Switches::Heap::MPHeap);
    case Injection::SmartHeapAllocation:
        return Switches::AllocationFailureHappened(Switches::Heap::SmartHeap);
    case Injection::WorkItem:
        return Switches::WorkItemRefusalHappened();
    case Injection::None:
        break;
    }
    return false;
}

} // namespace Halvrin::Testing::Faults
