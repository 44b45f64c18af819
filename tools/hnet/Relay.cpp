#include "Relay.h"

#include <chrono>
#include <cstdio>
#include <vector>

#include "Network/Link.h"
#include "Network/LinkExtensions.h"
#include "Network/Types.h"
#include "System/Stream.h"

namespace Hnet {
namespace {

namespace Link = Halvrin::Network::Link;
namespace Stream = Halvrin::System::Stream;

constexpr unsigned int ReceiveSize = 64 * 1024;
constexpr std::size_t ReadSize = 64 * 1024;
// Standard input is read only while less than this is queued on the link.
constexpr unsigned long long QueueLimit = 4ull << 20;

} // namespace

Relay::Relay(const RelayOptions& options, LinkEnding ending)
    : options_(options)
    , ending_(ending)
{ }

Relay::~Relay()
{
    if (pump_.joinable()) {
        input_.Stop();
        pump_.join();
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
        if (!input_.Problem().empty()) {
            failure_ = input_.Problem();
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
    std::string problem;
    if (!WriteStandardOutput(data.data(), data.size(), problem)) {
        Fail("cannot write to standard output: " + problem);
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
        ending_.closeWhenSent(link);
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
        ending_.shutdownSend(link);
    else if (closeNow)
        ending_.closeWhenSent(link);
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
    // What is still queued is written first; this stops receiving (after a half-close
    // too: the full close follows it).
    ending_.closeWhenSent(link);
}

void Relay::Closed(Link::_Handle* link)
{
    // Completed: both directions ended and every byte of standard input was written.
    // Anything else that hnet did not ask for is a reset or a failure, also one that
    // came after both ends while the tail of standard input was still queued.
    const bool completed = Link::GetCloseReason(link) == Link::CloseReason::Completed;
    std::lock_guard<std::mutex> guard(mutex_);
    if (link != link_)
        return;
    closed_ = true;
    if (failure_.empty() && !closeRequested_ && !completed) {
        const std::string counts = " (received " + std::to_string(bytesReceived_) + " bytes, read "
            + std::to_string(bytesSent_) + " of standard input)";
        failure_ = peerEnded_
            ? "connection reset or failed after the peer ended its stream, before all of standard input was sent"
                + counts
            : "connection reset or failed before the peer ended its stream" + counts;
    }
    changed_.notify_all();
}

void Relay::FailedBeforeOpening(const std::string& reason)
{
    std::lock_guard<std::mutex> guard(mutex_);
    if (link_ != nullptr)
        return;
    if (failure_.empty())
        failure_ = reason;
    closed_ = true;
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
        input_.Stop();
        pump_.join();
    }
    if (link != nullptr)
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
    for (;;) {
        // While the queue is long, wait for the peer to take some of it (or for the
        // end), checking every few milliseconds: the link has no callback for it.
        while (Link::GetQueuedBytes(link) > QueueLimit) {
            if (input_.WaitForStop(std::chrono::milliseconds(2)))
                return;
        }
        std::size_t got = 0;
        std::string problem;
        const StandardInput::Outcome outcome = input_.Read(buffer.data(), buffer.size(), got, problem);
        if (outcome == StandardInput::Outcome::Stopped)
            return;
        if (outcome == StandardInput::Outcome::Failed) {
            Fail("cannot read standard input: " + problem);
            Link::Close(link);
            return;
        }
        if (outcome == StandardInput::Outcome::End)
            break;
        // A refused send means the link is closing; nothing more can go out.
        if (!Link::Send(link, buffer.data(), static_cast<unsigned int>(got)))
            return;
        std::lock_guard<std::mutex> guard(mutex_);
        bytesSent_ += got;
    }
    // Standard input has ended (or cannot be polled: it is then treated as ended). The
    // link writes what is still queued before its sending side ends; whether all of it
    // got out is told by the reason the link gives when it closes.
    InputEnded(link, std::chrono::steady_clock::now());
}

} // namespace Hnet
