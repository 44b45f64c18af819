// Symbol visibility of the Halvrin.System stand-in. Everything the library does not
// mark with HALVRIN_SYSTEM_API stays inside it. The marked declarations are the
// exports of Halvrin.System.dll, imported by everything else.
#pragma once

#if defined(HALVRIN_SYSTEM_BUILDING)
#define HALVRIN_SYSTEM_API __declspec(dllexport)
#else
#define HALVRIN_SYSTEM_API __declspec(dllimport)
#endif
