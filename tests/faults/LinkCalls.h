// Checked calls on a TCP link that the scenarios and their filters share.
#pragma once

#include "Network/Link.h"
#include "RunRecord.h"

namespace Halvrin::Testing::Faults {

// Closes a link on the scenario's behalf. A link that its peer or a failure closed
// already answers NotStarted; Close needs no memory, so it never throws.
inline void CloseLink(RunRecord& run, Network::Link::_Handle* link, const char* call)
{
    Checked(run, call, { Network::ErrorCode::NotStarted }, MayThrow::No, [&] { return Network::Link::Close(link); });
}

} // namespace Halvrin::Testing::Faults
