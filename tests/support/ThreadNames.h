// The names threads carry where the system's own tools show them: what a test reads
// back after the library named a thread. On Linux the kernel's record of each thread
// of the process; on Windows each thread's description.
#pragma once

#include <string>

namespace Halvrin::Testing {

// The calling thread's name; empty when it has none.
std::string CurrentThreadName();

// How many threads of this process carry exactly `name` right now.
int CountThreadsNamed(const std::string& name);

} // namespace Halvrin::Testing
