// The socket layer's view of an OVERLAPPED record while its operation is pending.
// It lives in the record's Internal area, so posting and completing allocate nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>

#define HALVRIN_SOCKETS_NO_NAMES
#include "Platform/Sockets.h"
#include "engine/Registration.h"

namespace Halvrin::Platform::Sockets::Engine {

enum class OperationKind : std::uint8_t { Recv, Send, RecvFrom, SendTo };

struct PendingOperation {
    Halvrin::System::Engine::WorkNode node; // first: the node's address is the record's
    void (*completion)(unsigned int, unsigned int, void*);
    char* buffer; // null until `source` gives one
    const RecvBufferSource* source; // Recv: where the buffer comes from when data is there, or null
    union {
        struct {
            sockaddr* from; // RecvFrom: where the sender's address goes
            int* fromLength; // RecvFrom: its length, in and out
        };
        // Recv and Send while the engine carries out the transfer (see Overlapped.cpp).
        struct {
            std::uint64_t ringToken; // what cancels it
            std::uint32_t socket; // the handle of the socket it belongs to
        };
    };
    // The operations behind an orphaned one in its queue, cancelled, completed after it
    // in order (linked through their nodes).
    Halvrin::System::Engine::WorkNode* trailing;
    std::uint32_t length;
    std::uint32_t done; // bytes moved so far (a send written in several pieces)
    std::uint32_t status; // 0, or the WSA code of the failure
    OperationKind kind;
    std::uint8_t toValid;
    std::uint8_t inRing; // the engine carries out the transfer; its report is to come
    std::uint8_t orphaned; // and its socket was closed or left its pool meanwhile
    sockaddr_in to; // SendTo: the destination, copied at post time
};

static_assert(
    sizeof(PendingOperation) <= sizeof(_OVERLAPPED::Internal), "a pending operation fits in the OVERLAPPED record");

inline PendingOperation* PendingOf(_OVERLAPPED* overlapped)
{
    return reinterpret_cast<PendingOperation*>(overlapped->Internal);
}

inline _OVERLAPPED* OverlappedOf(Halvrin::System::Engine::WorkNode* node)
{
    return reinterpret_cast<_OVERLAPPED*>(reinterpret_cast<char*>(node) - offsetof(Sockets::_OVERLAPPED, Internal));
}

// Runs on a pool thread: calls the bound completion function with the result.
inline void RunCompletion(Halvrin::System::Engine::WorkNode* node)
{
    auto* op = reinterpret_cast<PendingOperation*>(node);
    // Copy what the call needs first: the callee destroys the record.
    auto completion = op->completion;
    // A failed operation carries 0 bytes, except a datagram cut to the buffer's size,
    // which carries the bytes delivered beside its status, as at home.
    completion(op->status, op->done, OverlappedOf(node));
}

} // namespace Halvrin::Platform::Sockets::Engine
