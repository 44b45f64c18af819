// hnet: a command-line tool on the library's exported interface. main picks the
// subcommand and turns what leaves it into an exit status and one line.
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include "Arguments.h"
#include "Commands.h"
#include "ErrorNames.h"
#include "HostPlatform.h"

namespace {

constexpr const char* Usage = R"(usage: hnet COMMAND [OPTIONS]

  listen [ADDRESS:]PORT   wait for one TCP connection; standard input to it, it to
                          standard output, each direction ending on its own
  connect HOST PORT       the same, connecting to HOST and PORT
  echo                    an echo server (TCP or UDP) until interrupted
  bench                   load against an echo server, with a result table

Run "hnet COMMAND --help" for the options of a command.
)";

struct Command {
    const char* name;
    int (*run)(int, char**);
};

constexpr Command Commands[] = {
    { "listen", Hnet::RunListen },
    { "connect", Hnet::RunConnect },
    { "echo", Hnet::RunEcho },
    { "bench", Hnet::RunBench },
};

} // namespace

int main(int argc, char** argv)
{
    // First, before anything opens a file or prints: the help and the messages go out
    // byte for byte as on every system.
    Hnet::PrepareStandardStreams();
    if (argc < 2) {
        std::fputs(Usage, stderr);
        return 2;
    }
    const std::string name = argv[1];
    if (name == "--help" || name == "-h" || name == "help") {
        std::fputs(Usage, stdout);
        return 0;
    }
    for (const Command& command : Commands) {
        if (name != command.name)
            continue;
        try {
            return command.run(argc - 2, argv + 2);
        } catch (const Hnet::UsageError& error) {
            std::fprintf(stderr, "hnet %s: %s\nRun \"hnet %s --help\" for its usage.\n", command.name, error.what(),
                command.name);
            return 2;
        } catch (const Hnet::Failure& error) {
            std::fprintf(stderr, "hnet %s: %s\n", command.name, error.what());
            return 1;
        } catch (const std::bad_alloc&) {
            std::fprintf(stderr, "hnet %s: out of memory\n", command.name);
            return 1;
        } catch (const std::exception& error) {
            std::fprintf(stderr, "hnet %s: %s\n", command.name, error.what());
            return 1;
        }
    }
    std::fprintf(stderr, "hnet: unknown command '%s' (expected listen, connect, echo or bench)\n", name.c_str());
    return 2;
}
