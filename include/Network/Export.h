// Symbol visibility of the network library's interface. The library is built with
// everything hidden; only declarations marked HALVRIN_NETWORK_API are published.
#pragma once

#if defined(HALVRIN_NETWORK_BUILDING)
#define HALVRIN_NETWORK_API __attribute__((visibility("default")))
#else
#define HALVRIN_NETWORK_API
#endif
