// hnet on Linux: descriptors, signals, poll and the resolver.
#include "HostPlatform.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "BenchSockets.h"

namespace Hnet {
namespace {

// One set for both blocking and waiting: sigtimedwait can take these signals reliably only while
// they are blocked, so the two must not differ.
sigset_t InterruptSet()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

// Goes on after a partial write: if 4 of 10 bytes are taken, the next call offers the remaining 6.
// On false, errno still holds the reason, though part of the data may have been written.
bool WriteAll(int fd, const char* data, std::size_t size)
{
    while (size > 0) {
        const ssize_t written = write(fd, data, size);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

} // namespace

void PrepareStandardStreams()
{
    // Goes upwards, because open returns the lowest free descriptor.
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        // Only EBADF means closed; any other outcome leaves the descriptor as it is.
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF)
            continue;
        // The lowest free descriptor is `fd` itself, since those below it are open.
        const int null = open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
        if (null >= 0 && null != fd) {
            dup2(null, fd);
            close(null);
        }
    }
}

bool WriteStandardOutput(const char* data, std::size_t size, std::string& problem)
{
    if (WriteAll(STDOUT_FILENO, data, size))
        return true;
    problem = std::strerror(errno);
    return false;
}

void FinishStandardOutput()
{
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null < 0)
        return;
    // Replaces descriptor 1 in one step, which closes the old output without leaving the number
    // free. The copy does not inherit O_CLOEXEC.
    dup2(null, STDOUT_FILENO);
    close(null);
}

// Standard input is polled together with a pipe that Stop writes to.
struct StandardInput::State {
    // Read end, then write end; -1 where the pipe could not be made.
    int wakePipe[2] = { -1, -1 };
};

StandardInput::StandardInput()
    : state_(std::make_shared<State>())
{
    // Does not throw: the caller learns of the failure from Problem().
    if (pipe2(state_->wakePipe, O_CLOEXEC) != 0) {
        state_->wakePipe[0] = state_->wakePipe[1] = -1;
        problem_ = "cannot make a pipe to stop the standard input thread";
    }
}

StandardInput::~StandardInput()
{
    for (int fd : state_->wakePipe) {
        if (fd >= 0)
            close(fd);
    }
}

StandardInput::Outcome StandardInput::Read(char* buffer, std::size_t size, std::size_t& got, std::string& problem)
{
    // If there is no pipe its descriptor is -1, which poll ignores, so only standard input is
    // waited for.
    pollfd waits[2] = { { STDIN_FILENO, POLLIN, 0 }, { state_->wakePipe[0], POLLIN, 0 } };
    for (;;) {
        if (poll(waits, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            // Standard input that cannot be polled is taken as ended.
            return Outcome::End;
        }
        // Looked at first, so Stop wins over waiting input. The byte is never read from the pipe,
        // which is why all later calls return at once too.
        if (waits[1].revents != 0)
            return Outcome::Stopped;
        if (waits[0].revents == 0)
            continue;
        // Also reached when poll reports only a hang-up: the read then gives what is left, or 0
        // for the end. `size` must not be 0, since that would look like the end as well.
        const ssize_t read = ::read(STDIN_FILENO, buffer, size);
        // EAGAIN comes from a standard input in non-blocking mode; polling again waits for it
        // properly.
        if (read < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (read < 0) {
            problem = std::strerror(errno);
            return Outcome::Failed;
        }
        if (read == 0)
            return Outcome::End;
        got = static_cast<std::size_t>(read);
        return Outcome::Data;
    }
}

bool StandardInput::WaitForStop(std::chrono::milliseconds timeout)
{
    pollfd wake { state_->wakePipe[0], POLLIN, 0 };
    // A timeout gives 0 and an interrupted poll -1, so both return false and the caller may get
    // that before the time is up.
    return poll(&wake, 1, static_cast<int>(timeout.count())) > 0;
}

void StandardInput::Stop()
{
    if (state_->wakePipe[1] >= 0)
        WriteAll(state_->wakePipe[1], "x", 1);
}

// Changes the mask of the calling thread only; threads made later inherit it, those that already
// run do not.
void PrepareForInterrupts()
{
    const sigset_t set = InterruptSet();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

bool WaitForInterrupt(std::chrono::milliseconds timeout)
{
    const sigset_t set = InterruptSet();
    timespec wait {};
    // Split because tv_nsec must stay below a second: 1500 ms becomes 1 s and 500000000 ns.
    wait.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    wait.tv_nsec = static_cast<long>(timeout.count() % 1000) * 1000000L;
    for (;;) {
        const int taken = sigtimedwait(&set, nullptr, &wait);
        if (taken == SIGINT || taken == SIGTERM)
            return true;
        // EINTR: another signal (a sanitizer's, say) woke the wait early; the caller's
        // loop tolerates a short wait, so just report none.
        if (taken < 0 && (errno == EAGAIN || errno == EINTR))
            return false;
    }
}

void IgnoreBrokenPipe()
{
    // A write to a broken pipe then returns EPIPE, which WriteAll passes on as an ordinary
    // failure.
    std::signal(SIGPIPE, SIG_IGN);
}

bool StandardErrorIsTerminal()
{
    return isatty(STDERR_FILENO) == 1;
}

std::string LookUpIPv4(const std::string& host)
{
    in_addr parsed {};
    // Dotted text is returned as given, without asking the resolver.
    if (inet_pton(AF_INET, host.c_str(), &parsed) == 1)
        return host;
    addrinfo hints {};
    hints.ai_family = AF_INET;
    addrinfo* found = nullptr;
    if (host.empty() || getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr)
        return {};
    char text[INET_ADDRSTRLEN] = {};
    // The hints ask for AF_INET only, so the address is a sockaddr_in and the cast holds.
    const auto* address = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
    inet_ntop(AF_INET, &address->sin_addr, text, sizeof(text));
    // The list can go now, as the address was already written to `text`.
    freeaddrinfo(found);
    return text;
}

unsigned short ProbeFreePort(const std::string& address, bool udp)
{
    return BenchSockets::FindFreePort(address, udp ? BenchSockets::PortUse::Udp : BenchSockets::PortUse::Tcp);
}

} // namespace Hnet
