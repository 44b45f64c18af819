// Link configuration: socket options of one TCP link, set and read by key name.
//
// The configuration handle comes from the link (Link::GetConfig), belongs to it and
// lives as long as the link; it is never destroyed by the program. The known keys are
// "SendBufferSize", "RecvBufferSize" (bytes), "KeepAlive" and "TcpNoDelay" (0 off,
// non-zero on); keys match exactly, letter case included. Either form may be used with
// any key: the bool forms pass 1 or 0, and read true for any non-zero value.
//
// The functions hold no lock and may be called from any thread; calls on one link's
// configuration are as safe as concurrent option calls on one socket. Each stores a
// code of ErrorCode as the calling thread's last error: Success; InvalidHandle for a
// null handle; InvalidArgument for a null key or a null `value` to read into; NotFound
// for a key that is not known (no option is touched); SocketOptionFailed when the
// socket refuses the option, and always once the link has closed its socket. A failed
// read leaves `*value` unchanged.
#pragma once

#include "Network/Export.h"
#include "Network/Types.h"

namespace Halvrin::Network::LinkConfig {

// Sets the option named by `key` to `value`.
HALVRIN_NETWORK_API bool SetValue(_Handle* config, const char* key, int value);

// Sets the option named by `key` to 1 (true) or 0 (false).
HALVRIN_NETWORK_API bool SetValue(_Handle* config, const char* key, bool value);

// Reads the option named by `key` into `*value`, as the socket reports it.
HALVRIN_NETWORK_API bool GetValue(_Handle* config, const char* key, int* value);

// Reads the option named by `key`; `*value` becomes true exactly when it is non-zero.
HALVRIN_NETWORK_API bool GetValue(_Handle* config, const char* key, bool* value);

} // namespace Halvrin::Network::LinkConfig
