// The subcommands of hnet. Each takes the arguments after its name and returns the
// exit status; a UsageError or Failure that leaves it is reported by main.
#pragma once

namespace Hnet {

int RunListen(int argc, char** argv);
int RunConnect(int argc, char** argv);
int RunEcho(int argc, char** argv);
int RunBench(int argc, char** argv);

} // namespace Hnet
