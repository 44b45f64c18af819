// hnet on Windows: the C runtime's descriptors in binary mode, a console control
// handler for Ctrl-C and Ctrl-Break, and Winsock for the name look-up (Winsock is
// started, and the port probed, through the benchmarks' socket support, as on Linux).
#include "HostPlatform.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#if !defined(WIN32_LEAN_AND_MEAN)
#define WIN32_LEAN_AND_MEAN
#endif
#if !defined(NOMINMAX)
#define NOMINMAX
#endif
#include <winsock2.h>
#include <ws2tcpip.h>

#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include "BenchSockets.h"

namespace Hnet {
namespace {

constexpr int StandardInputFd = 0, StandardOutputFd = 1, StandardErrorFd = 2;
constexpr std::size_t ReadSize = 64 * 1024;

// Set by the console control handler, taken by WaitForInterrupt: auto-reset, so that
// each Ctrl-C is taken once, as a signal is.
HANDLE interruptEvent = nullptr;

BOOL WINAPI OnConsoleControl(DWORD event)
{
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT)
        return FALSE; // closing the console, logging off: the default, which ends the program
    SetEvent(interruptEvent);
    return TRUE;
}

} // namespace

void PrepareStandardStreams()
{
    for (int fd = StandardInputFd; fd <= StandardErrorFd; ++fd) {
        // -1: no handle; -2: the C runtime's mark of a standard handle the program was
        // started without.
        const intptr_t handle = _get_osfhandle(fd);
        if (handle == -1 || handle == -2 || handle == 0) {
            // The lowest free descriptor is `fd` itself, since those below it are open.
            const int null = _open("NUL", fd == StandardInputFd ? _O_RDONLY : _O_WRONLY);
            if (null >= 0 && null != fd) {
                _dup2(null, fd);
                _close(null);
            }
        }
        // Bytes as they are: no CR LF in place of LF, no end at a Ctrl-Z.
        _setmode(fd, _O_BINARY);
    }
}

bool WriteStandardOutput(const char* data, std::size_t size, std::string& problem)
{
    while (size > 0) {
        const unsigned int chunk = static_cast<unsigned int>(size < (1u << 30) ? size : (1u << 30));
        const int written = _write(StandardOutputFd, data, chunk);
        if (written < 0) {
            problem = std::strerror(errno);
            return false;
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

void FinishStandardOutput()
{
    // Closes the handle the descriptor had, which is what ends the reader's pipe.
    const int null = _open("NUL", _O_WRONLY | _O_BINARY);
    if (null < 0)
        return;
    _dup2(null, StandardOutputFd);
    _close(null);
}

// A blocking read of a pipe or a console cannot be woken portably, so a thread of its
// own reads standard input one chunk ahead of Read and hands the chunks over. Stop
// ends the waiting of Read at once; the reading thread, which may be blocked in the
// read for good, shares this state and ends with the program.
struct StandardInput::State {
    std::mutex mutex;
    std::condition_variable changed;
    bool started = false;
    bool stopped = false;
    std::vector<char> chunk; // read and not yet handed over
    std::size_t taken = 0; // of chunk
    bool ended = false; // after the chunk: the end of standard input, or a failure
    std::string problem; // of the failure

    void ReadAll()
    {
        std::vector<char> buffer(ReadSize);
        for (;;) {
            {
                std::unique_lock<std::mutex> guard(mutex);
                changed.wait(guard, [&] { return stopped || taken == chunk.size(); });
                if (stopped)
                    return;
            }
            const int got = _read(StandardInputFd, buffer.data(), static_cast<unsigned int>(buffer.size()));
            std::lock_guard<std::mutex> guard(mutex);
            if (got > 0) {
                chunk.assign(buffer.data(), buffer.data() + got);
                taken = 0;
            } else {
                ended = true;
                if (got < 0)
                    problem = std::strerror(errno);
            }
            changed.notify_all();
            if (got <= 0)
                return;
        }
    }
};

StandardInput::StandardInput()
    : state_(std::make_shared<State>())
{ }

StandardInput::~StandardInput()
{
    Stop();
}

StandardInput::Outcome StandardInput::Read(char* buffer, std::size_t size, std::size_t& got, std::string& problem)
{
    std::unique_lock<std::mutex> guard(state_->mutex);
    if (!state_->started) {
        state_->started = true;
        std::thread([state = state_] { state->ReadAll(); }).detach();
    }
    State& state = *state_;
    state.changed.wait(guard, [&] { return state.stopped || state.taken < state.chunk.size() || state.ended; });
    if (state.stopped)
        return Outcome::Stopped;
    if (state.taken < state.chunk.size()) {
        got = std::min(size, state.chunk.size() - state.taken);
        std::memcpy(buffer, state.chunk.data() + state.taken, got);
        state.taken += got;
        if (state.taken == state.chunk.size())
            state.changed.notify_all();
        return Outcome::Data;
    }
    if (!state.problem.empty()) {
        problem = state.problem;
        return Outcome::Failed;
    }
    return Outcome::End;
}

bool StandardInput::WaitForStop(std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> guard(state_->mutex);
    return state_->changed.wait_for(guard, timeout, [&] { return state_->stopped; });
}

void StandardInput::Stop()
{
    std::lock_guard<std::mutex> guard(state_->mutex);
    state_->stopped = true;
    state_->changed.notify_all();
}

void PrepareForInterrupts()
{
    if (interruptEvent == nullptr)
        interruptEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    SetConsoleCtrlHandler(OnConsoleControl, TRUE);
}

bool WaitForInterrupt(std::chrono::milliseconds timeout)
{
    return WaitForSingleObject(interruptEvent, static_cast<DWORD>(timeout.count())) == WAIT_OBJECT_0;
}

void IgnoreBrokenPipe()
{
    // Nothing to do: Windows has no signal for it, and a write to a pipe whose reader
    // has gone fails by itself.
}

bool StandardErrorIsTerminal()
{
    // A console has a mode; the null device, which the C runtime also calls a
    // terminal, has none. The progress line rewrites itself with the terminal's escape
    // sequences, which a console follows only with virtual terminal processing on: a
    // console that refuses it (before Windows 10) gets the plain lines instead.
    const HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(StandardErrorFd));
    DWORD mode = 0;
    if (handle == INVALID_HANDLE_VALUE || GetConsoleMode(handle, &mode) == 0)
        return false;
    return (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0
        || SetConsoleMode(handle, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

std::string LookUpIPv4(const std::string& host)
{
    if (host.empty() || !BenchSockets::StartWinsock())
        return {};
    in_addr parsed {};
    if (inet_pton(AF_INET, host.c_str(), &parsed) == 1)
        return host;
    addrinfo hints {};
    hints.ai_family = AF_INET;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr)
        return {};
    char text[INET_ADDRSTRLEN] = {};
    const auto* address = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
    inet_ntop(AF_INET, &address->sin_addr, text, sizeof(text));
    freeaddrinfo(found);
    return text;
}

unsigned short ProbeFreePort(const std::string& address, bool udp)
{
    return BenchSockets::FindFreePort(address, udp ? BenchSockets::PortUse::Udp : BenchSockets::PortUse::Tcp);
}

} // namespace Hnet
