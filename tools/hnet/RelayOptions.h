// What listen and connect do when one direction of the connection ends, as the user
// chose it on the command line. Both commands read the same options and print the
// same lines of help for them.
#pragma once

#include "Arguments.h"

namespace Hnet {

struct RelayOptions {
    // When standard input ends, shut the sending side down once all of it has been
    // written, so that the peer reads the end of the stream. Off: the sending side
    // stays open until the peer has ended its stream too, then the link closes.
    bool shutdownWhenInputEnds = true;
    // Seconds to go on receiving after standard input has ended; then the link closes
    // once all of standard input has been written. Negative: until the peer ends.
    double quitAfterSeconds = -1;
};

// Takes the current argument when it is one of the relay's options (reading its value
// too); false when it is not one. UsageError for a bad value.
bool ReadRelayOption(ArgumentReader& arguments, RelayOptions& options);

// The lines of help for those options, in the layout of the commands' usage texts.
extern const char* const RelayOptionsHelp;

} // namespace Hnet
