// fuzz_interface: an input is a sequence of calls of the interface on a loopback pair
// of links in this process (acceptor and connector, connects, sends and receives,
// closes from either end, attributes, data, configuration, filter chain changes,
// references, refused calls) and on two datagram links, followed by the destruction
// of everything in an order the input picks. Nothing outlives an input: the next one
// starts from a new pool.
#include <cstddef>
#include <cstdint>

#include "interface/Session.h"
#include "interface/Steps.h"
#include "support/DescriptorCount.h"
#include "support/InputReader.h"

namespace {

constexpr int maxSteps = 48;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    Halvrin::Fuzzing::InputReader input(data, size);
    const unsigned int threads = 1 + input.Below(3);
    const unsigned int repostSize = 16 + input.Below(4081);
    // Read first, so that the input picks the order even when its steps use the rest.
    const unsigned int teardownSeed = input.Byte();
    const unsigned int modes = input.Byte();
    Halvrin::Fuzzing::Session session(threads, repostSize, (modes & 1) != 0, (modes & 2) != 0);
    for (int step = 0; step < maxSteps && !input.Empty(); ++step)
        Halvrin::Fuzzing::RunStep(session, input);
    Halvrin::Fuzzing::TearDown(session, teardownSeed);
    Halvrin::Fuzzing::CheckNoDescriptorOutlivesInput();
    return 0;
}
