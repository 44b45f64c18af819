// What the network library imports from Halvrin.System and from the socket layer.
// Code under src/ includes this header and never a platform header of its own choice,
// so that another platform's stand-ins can replace platform/ alone.
#pragma once

#include "Platform/Loader.h"
#include "Platform/Sockets.h"
#include "System/Diagnostics.h"
#include "System/MPHeap.h"
#include "System/SmallObject.h"
#include "System/SmartHeap.h"
#include "System/Stream.h"
#include "System/ThreadPool.h"
#include "System/Threading.h"

namespace Halvrin::Network::Impl {
namespace Sockets = ::Halvrin::Platform::Sockets;
namespace Loader = ::Halvrin::Platform::Loader;
namespace Diagnostics = ::Halvrin::System::Diagnostics;
namespace Threading = ::Halvrin::System::Threading;
namespace ThreadPool = ::Halvrin::System::Threading::ThreadPool;
namespace MPHeap = ::Halvrin::System::MPHeap;
namespace SmartHeap = ::Halvrin::System::SmartHeap;
namespace Stream = ::Halvrin::System::Stream;
namespace TL = ::Halvrin::System::TL;
} // namespace Halvrin::Network::Impl
