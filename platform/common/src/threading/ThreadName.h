// Naming the calling thread where a debugger and the process's tools show it.
#pragma once

namespace Halvrin::System::Threading::Internal {

// The longest name in bytes that the platform keeps; longer names are cut, at a
// character boundary, by the caller. 0 for no limit.
extern const unsigned int kThreadNameLimit;

// Gives the calling thread `name` (UTF-8, already within the limit). Best effort: a
// platform that cannot name threads leaves them unnamed.
void NameCallingThread(const char* name);

} // namespace Halvrin::System::Threading::Internal
