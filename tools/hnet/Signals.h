// Ctrl-C and termination for the commands that run until interrupted. The signals are
// blocked before any thread starts, so every thread inherits the mask and none is
// interrupted in the middle of a call; the main thread takes them with sigtimedwait.
#pragma once

#include <chrono>

namespace Hnet {

// Blocks SIGINT and SIGTERM for the calling thread and the threads it starts later.
// Call before the thread pool is made.
void BlockInterruptSignals();

// Waits up to `timeout` for SIGINT or SIGTERM; true when one arrived.
bool WaitForInterrupt(std::chrono::milliseconds timeout);

// Writing to a closed pipe then fails with EPIPE instead of ending the program.
void IgnoreBrokenPipe();

} // namespace Hnet
