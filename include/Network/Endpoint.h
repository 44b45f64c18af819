// Endpoints: an IPv4 address, a port and an IP version in one small object.
//
// Programs create endpoints to name the far end of a datagram, and read the two ends
// of a TCP link through the endpoints that the link hands out (those belong to the
// link and are never destroyed by the program). An endpoint never changes once it is
// built and holds no lock, so any number of threads may read one at the same time;
// DestroyHandle must not run while another call on the same endpoint is in progress.
//
// Every function stores a code of ErrorCode as the calling thread's last error. A null
// handle gives InvalidHandle and false (DestroyHandle accepts null and gives Success).
#pragma once

#include "Network/Export.h"
#include "Network/Types.h"

namespace Halvrin::Network::Endpoint {

// A new endpoint from a dotted-decimal IPv4 text, a port in host byte order and a
// version. A null or empty text gives 0.0.0.0 (any address); a text that is not a
// dotted-decimal IPv4 address gives 255.255.255.255 and no error (no host name is
// looked up). Success and the handle, or null with OutOfMemory.
HALVRIN_NETWORK_API _Handle* CreateHandle(const char* address, unsigned short port, IP::Version::Type version);

// A new endpoint that holds a copy of `source`'s address, port and family; the copy
// stays valid after the source is destroyed. Null with InvalidArgument for a null
// source, null with OutOfMemory when memory is exhausted, otherwise Success.
HALVRIN_NETWORK_API _Handle* CreateHandle(_Handle* source);

// Destroys an endpoint made by CreateHandle. Null is accepted. Always Success.
HALVRIN_NETWORK_API void DestroyHandle(_Handle* endpoint);

// Copies the address as dotted-decimal text with its terminating zero into `buffer`,
// writing at most `size` bytes; 16 bytes always suffice. InvalidArgument for a null
// buffer or a size of 0 (the buffer is left alone). When the text does not fit, the
// buffer receives an empty string and the result is false with Failed.
HALVRIN_NETWORK_API bool GetIPAddress(_Handle* endpoint, char* buffer, unsigned int size);

// Stores the port, in host byte order, in `*port`. InvalidArgument for a null `port`.
HALVRIN_NETWORK_API bool GetPort(_Handle* endpoint, unsigned short* port);

// Stores the IP version in `*version`. InvalidArgument for a null `version`. An
// endpoint whose family is neither IPv4 nor IPv6 stores 0 and still returns true; the
// last error is then Unexpected instead of Success.
HALVRIN_NETWORK_API bool GetVersion(_Handle* endpoint, IP::Version::Type* version);

} // namespace Halvrin::Network::Endpoint
