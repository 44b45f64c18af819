// The status a completion callback is given for a failed operation: the socket error
// code (WSAE...) for the system error that GetQueuedCompletionStatus reported.
#pragma once

namespace Halvrin::System::Engine {

unsigned int SocketErrorOf(unsigned long systemError);

} // namespace Halvrin::System::Engine
