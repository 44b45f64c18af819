// The far end of a connection as a plain Linux socket, for tests that check what the
// kernel did rather than what the socket layer reports. Kept apart from the layer's
// headers, whose names are the home platform's.
#pragma once

#include <chrono>
#include <cstddef>

namespace Halvrin::Testing {

// A socket connected to 127.0.0.1:port; -1 on failure.
int ConnectNative(unsigned short port);
// Writes all of `data`; false on failure.
bool SendNative(int fd, const char* data, std::size_t size);
// Whether the connection ended (end of stream or reset) within `limit`, reading away
// what arrives before.
bool PeerSeesTheEnd(int fd, std::chrono::milliseconds limit);
void CloseNative(int fd);
// A connected pair of local stream sockets, each numbered as low as the process allows
// at that moment; false on failure.
bool NativePair(int (&fds)[2]);
// Reads what arrives at `fd` within `limit` (at most `capacity` bytes); -1 when nothing
// does.
long ReadNative(int fd, char* buffer, std::size_t capacity, std::chrono::milliseconds limit);

} // namespace Halvrin::Testing
