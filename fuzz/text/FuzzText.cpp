// fuzz_text: an input is a sequence of texts handed to the functions of the interface
// that read text from the caller: endpoint addresses, link option keys and values,
// filter names, link attribute names, acceptor binding addresses and connect hosts.
// What an input makes it destroys; the standing link pair (text/StandingPair.h) stays
// from one input to the next.
#include <cstddef>
#include <cstdint>

#include "support/DescriptorCount.h"
#include "support/InputReader.h"
#include "text/StandingPair.h"
#include "text/TextSteps.h"

namespace {

constexpr int maxSteps = 64;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    Halvrin::Fuzzing::StandingPair::Get();
    Halvrin::Fuzzing::InputReader input(data, size);
    Halvrin::Fuzzing::TextSession session;
    for (int step = 0; step < maxSteps && !input.Empty(); ++step)
        Halvrin::Fuzzing::RunTextStep(session, input);
    Halvrin::Fuzzing::EndInput(session);
    Halvrin::Fuzzing::CheckNoDescriptorOutlivesInput();
    return 0;
}
