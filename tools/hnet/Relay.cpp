#include "Relay.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "Network/Link.h"
#include "Network/LinkExtensions.h"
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

} // namespace

Relay::Relay(bool keepOpen)
    : keepOpen_(keepOpen)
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
    // A refused receive means the link is closing; its closed callback follows.
    Link::Recv(link, ReceiveSize);
}

void Relay::Closed(Link::_Handle* link)
{
    std::lock_guard<std::mutex> guard(mutex_);
    if (link == link_) {
        closed_ = true;
        changed_.notify_all();
    }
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
    }
    // Standard input has ended (or cannot be polled: it is then treated as ended).
    if (!keepOpen_)
        Link::CloseWhenSent(link);
}

} // namespace Hnet
