// echo and bench where the benchmark libraries they run on are not built: the echo
// server and the load generator of bench/ set their sockets up with the Linux socket
// calls, which this system does not have. The commands say so and fail.
#include "Commands.h"
#include "ErrorNames.h"

namespace Hnet {

int RunEcho(int, char**)
{
    throw Failure("not available in this build: the echo server it serves through is built for Linux only");
}

int RunBench(int, char**)
{
    throw Failure("not available in this build: the load generator it drives is built for Linux only");
}

} // namespace Hnet
