// The socket calls that Halvrin.System carries on Windows: closesocket and the four
// overlapped transfers, each Winsock's own call with the bookkeeping of the pool the
// socket is bound to around it.
#define HALVRIN_SOCKETS_NO_NAMES
#include "Platform/Sockets.h"
#include "TestSwitchState.h"
#include "engine/Registration.h"

namespace Halvrin::Platform::Sockets {
namespace {

namespace Engine = ::Halvrin::System::Engine;

int Fail(int error)
{
    ::WSASetLastError(error);
    return SOCKET_ERROR;
}

// Whether `s` names an open socket; asked only on the way to a refusal.
bool IsSocket(SOCKET s)
{
    int type = 0;
    int length = sizeof(type);
    return s != INVALID_SOCKET && ::getsockopt(s, SOL_SOCKET, SO_TYPE, reinterpret_cast<char*>(&type), &length) == 0;
}

// Whether a post's result means that a completion will come through the port.
bool CompletionComes(int result)
{
    return result == 0 || ::WSAGetLastError() == WSA_IO_PENDING;
}

// Posts an overlapped call on a bound socket, counted on its pool for as long as its
// completion is owed.
template <typename Post> int PostCounted(SOCKET s, LPWSAOVERLAPPED_COMPLETION_ROUTINE completionRoutine, Post post)
{
    // Completions go to the pool, never to a routine of the caller's.
    if (completionRoutine != nullptr)
        return Fail(WSAEINVAL);
    Engine::CompletionPool* pool = Engine::Bindings::CountOperation(s);
    if (pool == nullptr)
        return Fail(IsSocket(s) ? WSAEINVAL : WSAENOTSOCK);
    const int result = post();
    if (!CompletionComes(result)) {
        const int error = ::WSAGetLastError();
        Engine::Bindings::UncountOperation(pool);
        ::WSASetLastError(error);
    }
    return result;
}

bool IsStreamSocket(SOCKET s)
{
    int type = 0;
    int length = sizeof(type);
    return ::getsockopt(s, SOL_SOCKET, SO_TYPE, reinterpret_cast<char*>(&type), &length) == 0 && type == SOCK_STREAM;
}

// The largest UDP payload over IPv4: 65,535 bytes less the IP and UDP headers.
constexpr unsigned long LargestDatagram = 65535 - 20 - 8;

// Whether an overlapped send of these buffers on `s` is a datagram that can never
// go out. Winsock refuses it at once with WSAEMSGSIZE and queues nothing, but wine (8)
// queues a completion for it all the same, for a record that the caller has already
// taken back on the refusal; the wrappers refuse such a send without posting it. The
// socket's type is asked only for sends longer than any datagram.
bool IsDatagramTooLarge(SOCKET s, const WSABUF* buffers, DWORD bufferCount)
{
    if (buffers == nullptr)
        return false;
    unsigned long long total = 0;
    for (DWORD i = 0; i < bufferCount; ++i)
        total += buffers[i].len;
    if (total <= LargestDatagram)
        return false;
    int type = 0;
    int length = sizeof(type);
    return ::getsockopt(s, SOL_SOCKET, SO_TYPE, reinterpret_cast<char*>(&type), &length) == 0 && type == SOCK_DGRAM;
}

} // namespace

int closesocket(SOCKET s)
{
    // Off its pool first, so that no post can count on the pool for a handle that the
    // system may hand out again. What is pending on the socket is cancelled before the
    // handle goes, so it completes through the port with 0 bytes, promptly. The order
    // matters: wine (8) completes nothing that is pending on a socket closed first,
    // neither by the close nor by a cancellation after it, and its server then
    // corrupts its own memory and stops, taking every program of the session with it;
    // cancelled first, everything completes and the close is harmless, also with an
    // abortive linger. Sends already written into the socket's buffer are not
    // pending: their bytes still leave.
    const bool wasBound = Engine::Bindings::Remove(s);
    if (wasBound)
        ::CancelIoEx(reinterpret_cast<HANDLE>(s), nullptr);
    return ::closesocket(s);
}

int WSARecv(SOCKET s, WSABUF* buffers, DWORD bufferCount, DWORD* bytesReceived, DWORD* flags, WSAOVERLAPPED* overlapped,
    LPWSAOVERLAPPED_COMPLETION_ROUTINE completionRoutine)
{
    if (overlapped == nullptr)
        return ::WSARecv(s, buffers, bufferCount, bytesReceived, flags, nullptr, completionRoutine);
    return PostCounted(s, completionRoutine,
        [&] { return ::WSARecv(s, buffers, bufferCount, bytesReceived, flags, overlapped, nullptr); });
}

int WSARecvWhenReadable(
    SOCKET s, ULONG length, const RecvBufferSource* source, DWORD* bytesReceived, WSAOVERLAPPED* overlapped)
{
    // Winsock fills the buffer of a pending receive itself, so it is taken now.
    if (source == nullptr || overlapped == nullptr)
        return Fail(WSAEINVAL);
    char* buffer = source->take(overlapped, length);
    if (buffer == nullptr)
        return Fail(WSAENOBUFS);
    WSABUF descriptor { length, buffer };
    DWORD flags = 0;
    const int result = Sockets::WSARecv(s, &descriptor, 1, bytesReceived, &flags, overlapped, nullptr);
    if (!CompletionComes(result)) {
        const int error = ::WSAGetLastError();
        source->giveBack(overlapped, buffer);
        ::WSASetLastError(error);
    }
    return result;
}

int WSASend(SOCKET s, WSABUF* buffers, DWORD bufferCount, DWORD* bytesSent, DWORD flags, WSAOVERLAPPED* overlapped,
    LPWSAOVERLAPPED_COMPLETION_ROUTINE completionRoutine)
{
    if (overlapped == nullptr)
        return ::WSASend(s, buffers, bufferCount, bytesSent, flags, nullptr, completionRoutine);
    // The test switch that caps stream sends: the send takes at most that many bytes,
    // as a send that the system wrote only in part.
    WSABUF capped[1];
    const unsigned int cap = System::Testing::Internal::SendCompletionCap();
    if (cap != 0 && bufferCount == 1 && buffers != nullptr && buffers[0].len > cap && IsStreamSocket(s)) {
        capped[0] = buffers[0];
        capped[0].len = cap;
        buffers = capped;
    }
    if (completionRoutine == nullptr && IsDatagramTooLarge(s, buffers, bufferCount))
        return Fail(WSAEMSGSIZE);
    return PostCounted(s, completionRoutine,
        [&] { return ::WSASend(s, buffers, bufferCount, bytesSent, flags, overlapped, nullptr); });
}

int WSARecvFrom(SOCKET s, WSABUF* buffers, DWORD bufferCount, DWORD* bytesReceived, DWORD* flags, sockaddr* from,
    int* fromLength, WSAOVERLAPPED* overlapped, LPWSAOVERLAPPED_COMPLETION_ROUTINE completionRoutine)
{
    if (overlapped == nullptr)
        return ::WSARecvFrom(
            s, buffers, bufferCount, bytesReceived, flags, from, fromLength, nullptr, completionRoutine);
    return PostCounted(s, completionRoutine, [&] {
        const int result
            = ::WSARecvFrom(s, buffers, bufferCount, bytesReceived, flags, from, fromLength, overlapped, nullptr);
        if (result == 0 || ::WSAGetLastError() != WSAEMSGSIZE)
            return result;
        // A datagram longer than the buffer that is already waiting makes the call fail
        // at once with WSAEMSGSIZE, yet a completion comes for it all the same, with
        // ERROR_MORE_DATA and the bytes that fit, as for a receive that was pending.
        // To the caller it is a receive that finished at once: the completion is owed
        // and brings the datagram's start and its status. Reported as the refusal it
        // looks like, the record would be taken back and then completed a second time.
        ::WSASetLastError(0);
        return 0;
    });
}

int WSASendTo(SOCKET s, WSABUF* buffers, DWORD bufferCount, DWORD* bytesSent, DWORD flags, const sockaddr* to,
    int toLength, WSAOVERLAPPED* overlapped, LPWSAOVERLAPPED_COMPLETION_ROUTINE completionRoutine)
{
    if (overlapped == nullptr)
        return ::WSASendTo(s, buffers, bufferCount, bytesSent, flags, to, toLength, nullptr, completionRoutine);
    if (completionRoutine == nullptr && IsDatagramTooLarge(s, buffers, bufferCount))
        return Fail(WSAEMSGSIZE);
    return PostCounted(s, completionRoutine,
        [&] { return ::WSASendTo(s, buffers, bufferCount, bytesSent, flags, to, toLength, overlapped, nullptr); });
}

} // namespace Halvrin::Platform::Sockets
