// Whether this Windows program runs under wine rather than on Windows: where wine
// itself falls short of Windows, a test says so and skips instead of failing on
// something that neither the library nor its platform layer can change.
#pragma once

namespace Halvrin::Testing {

// False on Linux and on Windows itself.
bool RunningUnderWine();

} // namespace Halvrin::Testing
