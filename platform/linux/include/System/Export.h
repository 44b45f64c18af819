// Symbol visibility of the Halvrin.System stand-in. Everything the library does not
// mark with HALVRIN_SYSTEM_API stays inside it: the library is built with hidden
// visibility, and the marked declarations are what libHalvrin.System.so exports.
#pragma once

#if defined(HALVRIN_SYSTEM_BUILDING)
#define HALVRIN_SYSTEM_API __attribute__((visibility("default")))
#else
#define HALVRIN_SYSTEM_API
#endif
