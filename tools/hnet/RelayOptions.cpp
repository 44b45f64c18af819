/*
 * Turns the command-line choices about how a relayed connection ends into RelayOptions, and holds
 * their help text. ReadRelayOption looks at one argument per call and leaves the options untouched
 * when it returns false.
 */
#include "RelayOptions.h"

namespace Hnet {

const char* const RelayOptionsHelp = R"(  -N, --half-close     when standard input ends, shut the sending side down once
                       all of it has been written, and keep receiving until the
                       peer ends its stream (the default)
  --no-shutdown        when standard input ends, keep the sending side open until
                       the peer ends its stream, then close (for peers that take
                       a half-close for a hang-up)
  --keep-open          the same as --no-shutdown, kept for older scripts
  -q, --quit-after SECONDS
                       after standard input ends, keep receiving for at most this
                       long, then close once all of standard input has been
                       written (0: close as soon as it has)
)";

bool ReadRelayOption(ArgumentReader& arguments, RelayOptions& options)
{
    const std::string& name = arguments.Name();
    if (name == "-N" || name == "--half-close") {
        arguments.ExpectNoValue();
        // Both groups of names write this one flag, so the later one on the command line wins: -N
        // --no-shutdown leaves it false.
        options.shutdownWhenInputEnds = true;
    } else if (name == "--no-shutdown" || name == "--keep-open") {
        arguments.ExpectNoValue();
        options.shutdownWhenInputEnds = false;
    } else if (name == "-q" || name == "--quit-after") {
        // Zero is a real choice, distinct from the negative default that sets no limit; 86400 is
        // one day.
        options.quitAfterSeconds = ParseSeconds(name, arguments.Value(), 0, 86400);
    } else {
        return false;
    }
    return true;
}

} // namespace Hnet
