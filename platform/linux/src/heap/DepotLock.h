// The lock of one size class of the depot. The depot is built at compile time
// (constinit), so its lock must be too, which std::mutex is here.
#pragma once

#include <mutex>

namespace Halvrin::System::HeapCore {

using DepotLock = std::mutex;

} // namespace Halvrin::System::HeapCore
