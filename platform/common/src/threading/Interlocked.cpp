// Atomic read-modify-write on plain (volatile) integers that other code shares. Every
// operation is sequentially consistent, so a counter can also publish what was written
// before it changed.
#include "System/Threading.h"

namespace Halvrin::System::Threading::Interlocked {

int Increment(volatile int* value)
{
    return __atomic_add_fetch(value, 1, __ATOMIC_SEQ_CST);
}

unsigned int Increment(volatile unsigned int* value)
{
    return __atomic_add_fetch(value, 1u, __ATOMIC_SEQ_CST);
}

int Decrement(volatile int* value)
{
    return __atomic_sub_fetch(value, 1, __ATOMIC_SEQ_CST);
}

unsigned int Decrement(volatile unsigned int* value)
{
    return __atomic_sub_fetch(value, 1u, __ATOMIC_SEQ_CST);
}

int Add(volatile int* value, int amount)
{
    return __atomic_add_fetch(value, amount, __ATOMIC_SEQ_CST);
}

int Exchange(volatile int* value, int newValue)
{
    return __atomic_exchange_n(value, newValue, __ATOMIC_SEQ_CST);
}

int CompareExchange(volatile int* value, int newValue, int expected)
{
    // On failure `expected` receives the value found; on success it already is it.
    __atomic_compare_exchange_n(value, &expected, newValue, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return expected;
}

} // namespace Halvrin::System::Threading::Interlocked
