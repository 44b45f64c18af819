// The filter chain of the filtered echo: "relay" hands every event on to its
// neighbour; "copy" hands on a copy of every block it sees, in a block of its own, in
// both directions. A filter that cannot pass an event on, or finds no memory for its
// copy, drops the data and closes the link, so that the loss shows as the link's close.
#pragma once

#include "Network/Filter.h"
#include "Network/FilterChain.h"
#include "RunRecord.h"

namespace Halvrin::Testing::Faults {

struct EchoChain {
    Network::FilterChain::_Handle* chain = nullptr;
    Network::Filter::_Handle* relay = nullptr;
    Network::Filter::_Handle* copy = nullptr;
};

// Builds the chain; false when a step failed, with what was made still in `made`.
bool BuildEchoChain(RunRecord& run, EchoChain& made);

// Destroys what BuildEchoChain made, once no connector or acceptor uses the chain.
void DestroyEchoChain(RunRecord& run, EchoChain& made);

} // namespace Halvrin::Testing::Faults
