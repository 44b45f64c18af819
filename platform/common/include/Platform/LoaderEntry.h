// The library loader's entry point, as every platform gives it: what an entry function
// is called with. A shared library defines one entry function and names it with
// HALVRIN_LIBRARY_ENTRY (Platform/Loader.h); the platform calls it with ProcessAttach
// when the library is loaded (after the library's static objects are built) and with
// ProcessDetach when it is unloaded (before they are destroyed). ThreadAttach and
// ThreadDetach come only where the platform announces threads to libraries, until
// DisableThreadLibraryCalls switches them off.
#pragma once

namespace Halvrin::Platform::Loader {

enum class Reason { ProcessAttach, ProcessDetach, ThreadAttach, ThreadDetach };

using ModuleHandle = void*;
using EntryFunction = bool (*)(ModuleHandle module, Reason reason);

} // namespace Halvrin::Platform::Loader
