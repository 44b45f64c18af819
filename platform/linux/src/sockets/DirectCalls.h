// Stream sends and receives made as system calls of their own, without the C library's
// wrappers around them.
//
// The library's send and recv are cancellation points: each call switches the thread's
// asynchronous cancellation on and off around the system call, which costs about as
// much as the rest of the socket layer's path of a small message. Nothing here is ever
// cancelled (the thread pool's workers and the callers of the socket layer stop by
// closing sockets, never by pthread_cancel), so on x86-64 the call is made directly and
// its result turned into the same return value and errno as the library's.
//
// Builds with a sanitizer keep the library's calls: their interceptors check the
// buffers and let ThreadSanitizer see what one thread hands another through a socket.
#pragma once
#include <cerrno>
#include <cstddef>

#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/types.h>

#if defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer) || __has_feature(memory_sanitizer)
#define HALVRIN_SOCKET_CALLS_THROUGH_LIBC 1
#endif
#endif
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
#define HALVRIN_SOCKET_CALLS_THROUGH_LIBC 1
#endif
#if !defined(__x86_64__)
#define HALVRIN_SOCKET_CALLS_THROUGH_LIBC 1
#endif

namespace Halvrin::Platform::Sockets::Direct {

#ifndef HALVRIN_SOCKET_CALLS_THROUGH_LIBC

// A system call of six arguments on x86-64: the kernel returns -errno (-4095 to -1)
// on failure, and clobbers rcx and r11.
inline long SystemCall6(long number, long a1, long a2, long a3, long a4, long a5, long a6)
{
    long result;
    register long r10 __asm__("r10") = a4;
    register long r8 __asm__("r8") = a5;
    register long r9 __asm__("r9") = a6;
    __asm__ volatile("syscall"
                     : "=a"(result)
                     : "a"(number), "D"(a1), "S"(a2), "d"(a3), "r"(r10), "r"(r8), "r"(r9)
                     : "rcx", "r11", "memory");
    return result;
}

// The C library's convention: -1 with errno set on failure, the result otherwise.
inline ssize_t AsLibraryResult(long result)
{
    if (result < 0 && result > -4096) {
        errno = static_cast<int>(-result);
        return -1;
    }
    return result;
}

inline ssize_t Send(int fd, const void* buffer, std::size_t length, int flags)
{
    return AsLibraryResult(
        SystemCall6(SYS_sendto, fd, reinterpret_cast<long>(buffer), static_cast<long>(length), flags, 0, 0));
}

inline ssize_t Recv(int fd, void* buffer, std::size_t length, int flags)
{
    return AsLibraryResult(
        SystemCall6(SYS_recvfrom, fd, reinterpret_cast<long>(buffer), static_cast<long>(length), flags, 0, 0));
}

#else

inline ssize_t Send(int fd, const void* buffer, std::size_t length, int flags)
{
    return ::send(fd, buffer, length, flags);
}

inline ssize_t Recv(int fd, void* buffer, std::size_t length, int flags)
{
    return ::recv(fd, buffer, length, flags);
}

#endif

} // namespace Halvrin::Platform::Sockets::Direct
