// The far end of the peer tests: plain Linux TCP sockets on loopback that the test
// drives itself, independent of the library and of its socket layer. Every wait has
// a time limit; the peer's own sends never raise SIGPIPE.
#pragma once

#include <chrono>
#include <cstddef>

#include "TestSupport.h"

namespace Halvrin::Testing {

class RawSocket {
public:
    RawSocket() = default;
    explicit RawSocket(int fd)
        : fd_(fd)
    { }
    ~RawSocket() { Close(); }
    RawSocket(const RawSocket&) = delete;
    RawSocket& operator=(const RawSocket&) = delete;
    RawSocket(RawSocket&& other) noexcept
        : fd_(other.fd_)
    {
        other.fd_ = -1;
    }
    RawSocket& operator=(RawSocket&& other) noexcept;

    // A new blocking TCP socket; not open (IsOpen false) when none can be made.
    static RawSocket Tcp();

    int Fd() const { return fd_; }
    bool IsOpen() const { return fd_ >= 0; }

    // Connects to 127.0.0.1:`port` and waits until the handshake is done.
    bool Connect(unsigned short port);
    // Starts a connect to 127.0.0.1:`port` and returns at once; the socket stays
    // non-blocking from then on.
    bool StartConnect(unsigned short port);

    // The socket's receive buffer, set before it connects so that the window the
    // peer offers stays small.
    bool SetReceiveBuffer(int bytes);

    // Ends the connection with a reset instead of an orderly close: SO_LINGER with a
    // time of 0, then close.
    void Reset();
    void Close();
    // Sends the end of the stream and keeps receiving.
    bool ShutdownSending();

    // Sends all of `data`, waiting for room at most `limit` in all.
    bool SendAll(const void* data, std::size_t size, std::chrono::milliseconds limit = Limit());
    // What has come, up to `size` bytes: their count, 0 at the end of the stream, -1
    // on an error, or with errno ETIMEDOUT when nothing came within `limit`.
    long Receive(void* buffer, std::size_t size, std::chrono::milliseconds limit = Limit());
    bool ReceiveExactly(void* buffer, std::size_t size, std::chrono::milliseconds limit = Limit());
    // The bytes that have arrived and wait to be read.
    std::size_t Pending() const;
    // Reads and drops data until the far end has closed (true) or `limit` passed.
    bool WaitForEnd(std::chrono::milliseconds limit = Limit());

private:
    int fd_ = -1;
};

// A socket listening on 127.0.0.1 and a port that the system picked.
RawSocket ListenOnLoopback(int backlog = 64);
unsigned short LocalPort(const RawSocket& socket);
// The next connection of `listener`; not open when none came within `limit`.
RawSocket Accept(const RawSocket& listener, std::chrono::milliseconds limit = Limit());

} // namespace Halvrin::Testing
