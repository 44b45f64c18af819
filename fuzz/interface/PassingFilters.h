// Filters that hand every event on, so that a link behind them carries the same bytes
// as one without: some pass each block as it comes, some cut it in two first; some
// have a closed hook, some let the filter pass the closed event by itself.
#pragma once

#include "Network/Filter.h"

namespace Halvrin::Fuzzing {

// A new filter with its hooks set; `variant` picks how they pass events on.
Network::Filter::_Handle* MakePassingFilter(unsigned int variant);

} // namespace Halvrin::Fuzzing
