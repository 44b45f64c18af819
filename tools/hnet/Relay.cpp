#include "Relay.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "Network/Link.h"
#include "Network/LinkExtensions.h"
#include "Network/Types.h"
#include "System/Diagnostics.h"
#include "System/Stream.h"

namespace Hnet {
namespace {

namespace Link = Halvrin::Network::Link;
namespace Stream = Halvrin::System::Stream;

constexpr unsigned int ReceiveSize = 64 * 1024;
constexpr std::size_t ReadSize = 64 * 1024;
// Standard input is read only while less than this is queued on the link.
constexpr unsigned long long QueueLimit = 4ull << 20;

// Writes all of `size` bytes to `fd`; false with errno on failure.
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

// Nothing more will be written to standard output: closing it lets a program that
// reads it see the end now, while standard input may go on being sent for a long
// time. The descriptor is pointed at the null device rather than closed, so that no
// file opened later takes its number.
void FinishStandardOutput()
{
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null < 0)
        return;
    dup2(null, STDOUT_FILENO);
    close(null);
}

} // namespace

void OpenClosedStandardDescriptors()
{
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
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

Relay::Relay(const RelayOptions& options)
    : options_(options)
{
    if (pipe2(wakePipe_, O_CLOEXEC) != 0)
        wakePipe_[0] = wakePipe_[1] = -1;
}

Relay::~Relay()
{
    if (pump_.joinable()) {
        if (wakePipe_[1] >= 0)
            WriteAll(wakePipe_[1], "x", 1);
        pump_.join();
    }
    for (int fd : wakePipe_) {
        if (fd >= 0)
            close(fd);
    }
}

bool Relay::Begin(Link::_Handle* link)
{
    bool started = false;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        if (link_ != nullptr)
            return false;
        Link::AddRef(link);
        link_ = link;
        if (wakePipe_[0] < 0) {
            failure_ = "cannot make a pipe to stop the standard input thread";
        } else if (!Link::KeepOpenAfterPeerEnds(link, true)) {
            // Refused only on a closing link; its closed callback tells why.
        } else {
            pump_ = std::thread([this] { PumpStandardInput(); });
            started = true;
        }
    }
    if (!started || !Link::Recv(link, ReceiveSize))
        Link::Close(link);
    return true;
}

void Relay::Received(Link::_Handle* link)
{
    // Asked before the stream is read: once it says true, every byte the peer sent
    // is in the stream already, so the read below takes the last of them.
    const bool ended = Link::HasPeerEnded(link);
    std::vector<char> data;
    Stream::_Handle* stream = Link::LockReadStream(link);
    if (stream != nullptr) {
        data.resize(Stream::GetSize(stream));
        if (!data.empty())
            Stream::Read(stream, data.data(), static_cast<unsigned int>(data.size()));
    }
    Link::UnlockReadStream(link);
    if (!WriteAll(STDOUT_FILENO, data.data(), data.size())) {
        Fail(std::string("cannot write to standard output: ") + std::strerror(errno));
        Link::Close(link);
        return;
    }
    {
        std::lock_guard<std::mutex> guard(mutex_);
        bytesReceived_ += data.size();
    }
    if (ended) {
        PeerEnded(link);
        return;
    }
    // A refused receive means the link is closing, or the end has been reached and
    // this callback comes once more for it.
    Link::Recv(link, ReceiveSize);
}

void Relay::PeerEnded(Link::_Handle* link)
{
    bool closeNow = false;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        if (peerEnded_)
            return;
        peerEnded_ = true;
        // With the half-close the link closes by itself once both sides have ended;
        // without it, the sending side is still open and is ended here.
        closeNow = inputEnded_ && !options_.shutdownWhenInputEnds;
        if (closeNow)
            closeRequested_ = true;
        changed_.notify_all();
    }
    FinishStandardOutput();
    if (closeNow)
        Link::CloseWhenSent(link);
}

void Relay::InputEnded(Link::_Handle* link, std::chrono::steady_clock::time_point inputEnd)
{
    bool closeNow = false;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        inputEnded_ = true;
        closeNow = peerEnded_ && !options_.shutdownWhenInputEnds;
        if (closeNow)
            closeRequested_ = true;
    }
    // A refusal means the link is closing already; its closed callback follows.
    if (options_.shutdownWhenInputEnds)
        Link::ShutdownSend(link);
    else if (closeNow)
        Link::CloseWhenSent(link);
    if (options_.quitAfterSeconds >= 0)
        QuitLater(link, inputEnd);
}

void Relay::QuitLater(Link::_Handle* link, std::chrono::steady_clock::time_point inputEnd)
{
    const auto deadline = inputEnd
        + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(options_.quitAfterSeconds));
    {
        std::unique_lock<std::mutex> guard(mutex_);
        if (changed_.wait_until(guard, deadline, [&] { return closed_ || peerEnded_; }))
            return;
        closeRequested_ = true;
    }
    // Everything queued has been written by now; this stops receiving (after a
    // half-close too: the full close follows it).
    Link::CloseWhenSent(link);
}

void Relay::Closed(Link::_Handle* link)
{
    std::lock_guard<std::mutex> guard(mutex_);
    if (link != link_)
        return;
    closed_ = true;
    if (failure_.empty() && !closeRequested_ && !(inputEnded_ && peerEnded_)) {
        const std::string counts = " (received " + std::to_string(bytesReceived_) + " bytes, read "
            + std::to_string(bytesSent_) + " of standard input)";
        failure_ = peerEnded_
            ? "connection reset or failed after the peer ended its stream, before all of standard input was sent"
                + counts
            : "connection reset or failed before the peer ended its stream" + counts;
    }
    changed_.notify_all();
}

int Relay::Finish(const char* prefix)
{
    Link::_Handle* link = nullptr;
    {
        std::unique_lock<std::mutex> guard(mutex_);
        changed_.wait(guard, [&] { return closed_; });
        link = link_;
    }
    if (pump_.joinable()) {
        WriteAll(wakePipe_[1], "x", 1);
        pump_.join();
    }
    Link::Release(link);
    std::lock_guard<std::mutex> guard(mutex_);
    if (failure_.empty())
        return 0;
    std::fprintf(stderr, "%s: %s\n", prefix, failure_.c_str());
    return 1;
}

void Relay::Fail(const std::string& reason)
{
    std::lock_guard<std::mutex> guard(mutex_);
    if (failure_.empty())
        failure_ = reason;
}

void Relay::PumpStandardInput()
{
    Link::_Handle* const link = link_; // set before this thread started, never changed
    std::vector<char> buffer(ReadSize);
    pollfd waits[2] = { { STDIN_FILENO, POLLIN, 0 }, { wakePipe_[0], POLLIN, 0 } };
    for (;;) {
        // While the queue is long, wait for the peer to take some of it (or for the
        // end), checking every few milliseconds: the link has no callback for it.
        while (Link::GetQueuedBytes(link) > QueueLimit) {
            if (poll(&waits[1], 1, 2) > 0)
                return;
        }
        if (poll(waits, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (waits[1].revents != 0)
            return;
        if (waits[0].revents == 0)
            continue;
        const ssize_t got = read(STDIN_FILENO, buffer.data(), buffer.size());
        if (got < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (got < 0) {
            Fail(std::string("cannot read standard input: ") + std::strerror(errno));
            Link::Close(link);
            return;
        }
        if (got == 0)
            break;
        // A refused send means the link is closing; nothing more can go out.
        if (!Link::Send(link, buffer.data(), static_cast<unsigned int>(got)))
            return;
        std::lock_guard<std::mutex> guard(mutex_);
        bytesSent_ += static_cast<unsigned long long>(got);
    }
    // Standard input has ended (or cannot be polled: it is then treated as ended).
    // The sending direction counts as ended only once the link has written all of it:
    // the closed callback does not tell a link that closed after both ends from one
    // that was reset while its queue was still being written, so a reset in between
    // must find this direction still open to be reported as the failure it is.
    const auto inputEnd = std::chrono::steady_clock::now();
    for (;;) {
        const unsigned long long queued = Link::GetQueuedBytes(link);
        if (queued == 0) {
            // NotStarted: the link is closing, and its closed callback tells why.
            if (Halvrin::System::Diagnostics::GetLastError() != Halvrin::Network::ErrorCode::Success)
                return;
            break;
        }
        if (poll(&waits[1], 1, 2) > 0)
            return;
    }
    InputEnded(link, inputEnd);
}

} // namespace Hnet
