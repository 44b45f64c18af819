// Sleeping on a word of memory until another thread changes it and says so: a futex
// on Linux (what std::atomic's wait is there), WaitOnAddress on Windows. The C++
// library's own wait is not used on Windows: the one this toolchain ships falls back
// to a shared table of condition variables there, which can miss a wake and leave a
// waiter asleep for ever.
#pragma once

#include <atomic>

namespace Halvrin::System::Threading::Internal {

// Sleeps while `word` holds `value`; may return early (callers check again).
void WaitWhileEquals(std::atomic<int>& word, int value) noexcept;

// Wakes one thread that sleeps on `word`.
void WakeOne(std::atomic<int>& word) noexcept;

} // namespace Halvrin::System::Threading::Internal
