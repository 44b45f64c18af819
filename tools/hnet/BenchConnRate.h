// The connrate mode: each of the links is a worker that, over and over, connects to
// the echo server, sends one message, checks its echo and closes. A message is one
// whole connection; its latency runs from the connect to the checked echo.
#pragma once

#include <memory>

#include "BenchClients.h"

namespace Hnet {

std::unique_ptr<BenchClients> MakeConnRateClients(
    const BenchSettings& settings, Halvrin::System::Threading::ThreadPool::_Handle* pool);

} // namespace Hnet
