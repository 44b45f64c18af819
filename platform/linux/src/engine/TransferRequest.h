// A transfer that an engine able to do it (io_uring) carries out itself, its completion
// delivering the bytes, instead of reporting readiness for the socket layer's own call.
#pragma once

#include <cstdint>

namespace Halvrin::System::Engine {

enum class TransferKind : std::uint8_t {
    Recv, // into `buffer`
    PooledRecv, // into a buffer of the engine's own, handed over with the completion
    Send, // from `buffer`
};

// The most a PooledRecv reads: the size of one pooled buffer.
constexpr std::uint32_t PooledRecvLimit = 16 * 1024;

struct TransferRequest {
    TransferKind kind;
    int fd;
    char* buffer; // unused for PooledRecv
    std::uint32_t length;
    void* tag; // what the completion is reported for (see SocketEvents::transferred)
};

} // namespace Halvrin::System::Engine
