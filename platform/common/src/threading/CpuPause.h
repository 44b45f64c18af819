// A hint to the processor that the calling thread is spinning on a lock, so that it
// yields pipeline resources to its sibling hyper-thread and saves power.
#pragma once

namespace Halvrin::System::Threading::Internal {

inline void CpuPause()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__) || defined(__arm__)
    asm volatile("yield" ::: "memory");
#else
    asm volatile("" ::: "memory");
#endif
}

} // namespace Halvrin::System::Threading::Internal
