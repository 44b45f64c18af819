// The echo server on libuv: --threads loops, one per thread, each with its own
// SO_REUSEPORT TCP listener and UDP socket (opened here and handed to libuv, which
// sets SO_REUSEADDR only).
//
// TCP reads land in the loop's one buffer and go back with uv_try_write; whatever the
// socket does not take at once is copied into a write request, and the connection stops
// reading until that write has completed. UDP datagrams go back with uv_udp_try_send,
// falling back to a queued uv_udp_send of a copy.
#include "BenchSockets.h"
#include "ServerProcess.h"

#include <uv.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

namespace {

// An IPv4 UDP payload is at most 65507 bytes, so a datagram fits whole.
constexpr std::size_t BufferSize = 65536;

// Each LoopState is held through a unique_ptr, so its address stays put while libuv keeps pointers
// to the handles inside it. Once the threads run, only the loop's own thread touches these
// handles, except for stop.
struct LoopState {
    uv_loop_t loop {};
    uv_tcp_t listener {};
    uv_udp_t datagrams {};
    uv_async_t stop {};
    char buffer[BufferSize];
    std::thread thread;
};

// handle must stay the first member: FreeConnection casts the handle pointer back to the record.
struct Connection {
    uv_tcp_t handle {};
    LoopState* owner = nullptr;
};

// The request comes first so that OnWritten can cast it back to this record. The copy must live
// until that callback, as uv_write does not copy the bytes.
struct PendingWrite {
    uv_write_t request {};
    char* copy = nullptr;
};

struct PendingDatagram {
    uv_udp_send_t request {};
    char* copy = nullptr;
};

// One buffer serves TCP and UDP alike: libuv runs the read callback straight after the read,
// before it asks for a buffer again on this loop. The suggested size is ignored.
void HandBuffer(uv_handle_t* handle, std::size_t, uv_buf_t* buffer)
{
    auto* state = static_cast<LoopState*>(handle->loop->data);
    *buffer = uv_buf_init(state->buffer, BufferSize);
}

// Runs as the close callback, because libuv still uses the handle's memory until then.
void FreeConnection(uv_handle_t* handle)
{
    delete reinterpret_cast<Connection*>(handle);
}

// Declared early because OnWritten restarts reading with OnRead, and OnRead queues writes that end
// in OnWritten.
void OnRead(uv_stream_t* stream, ssize_t got, const uv_buf_t* buffer);

void OnWritten(uv_write_t* request, int status)
{
    auto* pending = reinterpret_cast<PendingWrite*>(request);
    uv_stream_t* stream = request->handle;
    std::free(pending->copy);
    delete pending;
    // Closing a connection with a write in flight also ends here, with UV_ECANCELED and before
    // FreeConnection runs. The stream is then still valid but already closing, and a second
    // uv_close would abort.
    if (status < 0) {
        if (!uv_is_closing(reinterpret_cast<uv_handle_t*>(stream)))
            uv_close(reinterpret_cast<uv_handle_t*>(stream), FreeConnection);
        return;
    }
    uv_read_start(stream, HandBuffer, OnRead);
}

void OnRead(uv_stream_t* stream, ssize_t got, const uv_buf_t* buffer)
{
    if (got < 0) {
        if (!uv_is_closing(reinterpret_cast<uv_handle_t*>(stream)))
            uv_close(reinterpret_cast<uv_handle_t*>(stream), FreeConnection);
        return;
    }
    // Zero means nothing to read just now; end of stream arrives as the negative UV_EOF.
    if (got == 0)
        return;
    uv_buf_t out = uv_buf_init(buffer->base, static_cast<unsigned int>(got));
    const int written = uv_try_write(stream, &out, 1);
    if (written == got)
        return;
    if (written < 0 && written != UV_EAGAIN) {
        uv_close(reinterpret_cast<uv_handle_t*>(stream), FreeConnection);
        return;
    }
    // The loop's buffer is reused by the next read: the rest travels in a copy, and
    // the connection reads no more until it has gone.
    const std::size_t done = written > 0 ? static_cast<std::size_t>(written) : 0;
    // With 65536 bytes read and 40000 taken, done is 40000 and the remaining 25536 are copied. On
    // UV_EAGAIN done is 0 and everything is copied.
    const std::size_t rest = static_cast<std::size_t>(got) - done;
    auto* pending = new PendingWrite;
    pending->copy = static_cast<char*>(std::malloc(rest));
    std::memcpy(pending->copy, buffer->base + done, rest);
    uv_buf_t restBuffer = uv_buf_init(pending->copy, static_cast<unsigned int>(rest));
    uv_read_stop(stream);
    // When uv_write fails at once its callback never runs, so the record is freed here.
    if (uv_write(&pending->request, stream, &restBuffer, 1, OnWritten) != 0) {
        std::free(pending->copy);
        delete pending;
        uv_close(reinterpret_cast<uv_handle_t*>(stream), FreeConnection);
    }
}

void OnConnection(uv_stream_t* listener, int status)
{
    if (status < 0)
        return;
    auto* connection = new Connection;
    connection->owner = static_cast<LoopState*>(listener->loop->data);
    uv_tcp_init(listener->loop, &connection->handle);
    // Marks the handle for CloseAny, which must free this record at shutdown.
    connection->handle.data = connection;
    if (uv_accept(listener, reinterpret_cast<uv_stream_t*>(&connection->handle)) != 0) {
        // The handle is already registered with the loop, so it has to go through uv_close rather
        // than a plain delete.
        uv_close(reinterpret_cast<uv_handle_t*>(&connection->handle), FreeConnection);
        return;
    }
    uv_tcp_nodelay(&connection->handle, 1);
    uv_read_start(reinterpret_cast<uv_stream_t*>(&connection->handle), HandBuffer, OnRead);
}

void OnDatagramSent(uv_udp_send_t* request, int)
{
    auto* pending = reinterpret_cast<PendingDatagram*>(request);
    std::free(pending->copy);
    delete pending;
}

void OnDatagram(uv_udp_t* socket, ssize_t got, const uv_buf_t* buffer, const sockaddr* sender, unsigned int)
{
    // Covers errors, the "nothing left to read" call (zero bytes, no sender) and empty datagrams,
    // which get no echo.
    if (got <= 0 || sender == nullptr)
        return;
    uv_buf_t out = uv_buf_init(buffer->base, static_cast<unsigned int>(got));
    const int sent = uv_udp_try_send(socket, &out, 1, sender);
    // Only UV_EAGAIN leads to a queued copy; after any other error the datagram is dropped.
    if (sent >= 0 || sent != UV_EAGAIN)
        return;
    auto* pending = new PendingDatagram;
    pending->copy = static_cast<char*>(std::malloc(static_cast<std::size_t>(got)));
    std::memcpy(pending->copy, buffer->base, static_cast<std::size_t>(got));
    uv_buf_t copy = uv_buf_init(pending->copy, static_cast<unsigned int>(got));
    if (uv_udp_send(&pending->request, socket, &copy, 1, sender, OnDatagramSent) != 0) {
        std::free(pending->copy);
        delete pending;
    }
}

// Connections carry their record in `data`; the loop's own handles carry none.
void CloseAny(uv_handle_t* handle, void*)
{
    if (!uv_is_closing(handle))
        uv_close(handle, handle->data != nullptr ? FreeConnection : nullptr);
}

// Runs on the loop's thread. Closing every handle, this async included, leaves the loop nothing to
// wait for, so uv_run returns.
void OnStop(uv_async_t* async)
{
    uv_walk(async->loop, CloseAny, nullptr);
}

} // namespace

int main(int argc, char** argv)
{
    HarnessServer::PrepareProcess();
    const HarnessServer::Options options = HarnessServer::ParseOptions(argc, argv, "");
    std::vector<std::unique_ptr<LoopState>> loops;
    unsigned short tcpPort = 0;
    unsigned short udpPort = 0;
    for (unsigned int i = 0; i < options.threads; ++i) {
        auto state = std::make_unique<LoopState>();
        uv_loop_init(&state->loop);
        state->loop.data = state.get();
        // Both ports start at 0, so the first loop gets free ones; LocalPort reads them back and
        // later loops bind the same numbers.
        const int listenFd = BenchSockets::OpenTcpListener(tcpPort, true);
        const int udpFd = BenchSockets::OpenUdpSocket(udpPort, true);
        if (listenFd < 0 || udpFd < 0) {
            std::perror("libuv echo: sockets");
            return 1;
        }
        tcpPort = BenchSockets::LocalPort(listenFd);
        udpPort = BenchSockets::LocalPort(udpFd);
        uv_tcp_init(&state->loop, &state->listener);
        uv_udp_init(&state->loop, &state->datagrams);
        uv_async_init(&state->loop, &state->stop, OnStop);
        if (uv_tcp_open(&state->listener, listenFd) != 0
            || uv_listen(reinterpret_cast<uv_stream_t*>(&state->listener), 4096, OnConnection) != 0
            || uv_udp_open(&state->datagrams, udpFd) != 0
            || uv_udp_recv_start(&state->datagrams, HandBuffer, OnDatagram) != 0) {
            std::fprintf(stderr, "libuv echo: cannot listen\n");
            return 1;
        }
        loops.push_back(std::move(state));
    }
    // Threads start only after every loop is set up, so the early returns above never destroy a
    // running thread.
    for (auto& state : loops)
        state->thread = std::thread([&state = *state] { uv_run(&state.loop, UV_RUN_DEFAULT); });
    HarnessServer::AnnounceReady(tcpPort, udpPort);
    HarnessServer::WaitForStop(options);
    // uv_async_send is the one libuv call meant for use from another thread, hence closing happens
    // in OnStop.
    for (auto& state : loops)
        uv_async_send(&state->stop);
    for (auto& state : loops) {
        // The join must come first: uv_loop_close needs a loop that is no longer running and has
        // no open handles.
        state->thread.join();
        uv_loop_close(&state->loop);
    }
    return 0;
}
