// Symbol visibility of the network library's interface. The library is built with
// everything hidden; only declarations marked HALVRIN_NETWORK_API are published. On
// Windows they are the DLL's exports, and a program that includes the interface
// imports them from Halvrin.Network.dll.
#pragma once

#if defined(_WIN32)
#if defined(HALVRIN_NETWORK_BUILDING)
#define HALVRIN_NETWORK_API __declspec(dllexport)
#else
#define HALVRIN_NETWORK_API __declspec(dllimport)
#endif
#elif defined(HALVRIN_NETWORK_BUILDING)
#define HALVRIN_NETWORK_API __attribute__((visibility("default")))
#else
#define HALVRIN_NETWORK_API
#endif
