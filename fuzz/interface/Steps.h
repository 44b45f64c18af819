// The steps an input of fuzz_interface is made of. Each step reads what it needs from
// the input, makes its calls on the fuzzing thread, checks the results and error codes
// that the interface promises, and waits for the callbacks that the calls owe before
// the next step begins, so that an input replays the same way every time.
#pragma once

#include "interface/Session.h"
#include "support/InputReader.h"

namespace Halvrin::Fuzzing {

// Runs one step chosen by the input.
void RunStep(Session& session, InputReader& input);

// Destroys everything of the session in an order that `seed` picks among the orders
// that the lifetimes allow, then checks that every link closed, that each received
// what its peer sent and that every release function ran once.
void TearDown(Session& session, unsigned int seed);

} // namespace Halvrin::Fuzzing
