#include "TcpEchoServer.h"

#include <chrono>

#include "ErrorNames.h"
#include "Listening.h"
#include "Network/Acceptor.h"
#include "Network/Link.h"
#include "Network/LinkConfig.h"
#include "Network/LinkExtensions.h"
#include "System/SmartHeap.h"
#include "System/Stream.h"

namespace Hnet {
namespace {

namespace Network = Halvrin::Network;
namespace Link = Halvrin::Network::Link;
namespace Stream = Halvrin::System::Stream;
namespace SmartHeap = Halvrin::System::SmartHeap;

constexpr unsigned int ReceiveSize = 64 * 1024;
constexpr unsigned long long PauseAbove = 4ull << 20;
constexpr unsigned long long ResumeBelow = 1ull << 20;
constexpr auto ResumeCheckInterval = std::chrono::milliseconds(2);

} // namespace

TcpEchoServer::TcpEchoServer(
    Halvrin::System::Threading::ThreadPool::_Handle* pool, const std::string& address, unsigned short port)
{
    acceptor_ = Network::Acceptor::CreateHandle(pool, nullptr);
    if (acceptor_ == nullptr)
        throw LibraryFailure("cannot make the acceptor");
    Network::Acceptor::SetOnAccepted(acceptor_, Accepted, this);
    Network::Acceptor::SetOnReceived(acceptor_, Received, this);
    Network::Acceptor::SetOnClosed(acceptor_, Closed, this);
    resumer_ = std::thread([this] { ResumeDrainedLinks(); });
    try {
        port_ = StartAcceptor(acceptor_, address, port);
    } catch (...) {
        Shutdown();
        throw;
    }
}

TcpEchoServer::~TcpEchoServer()
{
    Shutdown();
}

void TcpEchoServer::Shutdown()
{
    {
        std::lock_guard<std::mutex> guard(mutex_);
        stopping_ = true;
        changed_.notify_all();
    }
    if (resumer_.joinable())
        resumer_.join();
    // The links held back go with the acceptor; the server's references first. No
    // link is paused any more once stopping is set.
    for (Link::_Handle* link : paused_)
        Link::Release(link);
    paused_.clear();
    Network::Acceptor::DestroyHandle(acceptor_);
    acceptor_ = nullptr;
}

void TcpEchoServer::Accepted(Network::Acceptor::_Handle*, Link::_Handle* link, void*)
{
    // Small echoes go out at once rather than waiting to be coalesced.
    Network::LinkConfig::SetValue(Link::GetConfig(link), "TcpNoDelay", true);
    if (!Link::Recv(link, ReceiveSize))
        Link::Close(link);
}

void TcpEchoServer::Received(Network::Acceptor::_Handle*, Link::_Handle* link, void* data)
{
    auto* server = static_cast<TcpEchoServer*>(data);
    Stream::_Handle* stream = Link::LockReadStream(link);
    const unsigned int size = Stream::GetSize(stream);
    SmartHeap::_Block* block = size > 0 ? SmartHeap::Alloc(size) : nullptr;
    if (block != nullptr)
        Stream::Read(stream, block, size);
    Link::UnlockReadStream(link);
    if (size > 0 && block == nullptr) {
        // No memory for the echo: the stream can no longer be echoed whole.
        Link::Close(link);
        return;
    }
    if (block != nullptr) {
        Link::Send(link, block);
        SmartHeap::Free(block);
    }
    if (Link::GetQueuedBytes(link) > PauseAbove)
        server->Pause(link);
    else
        Link::Recv(link, ReceiveSize);
}

void TcpEchoServer::Closed(Network::Acceptor::_Handle*, Link::_Handle*, void*) { }

void TcpEchoServer::Pause(Link::_Handle* link)
{
    std::lock_guard<std::mutex> guard(mutex_);
    // While the server shuts down the link is simply not read again; the acceptor
    // closes it.
    if (stopping_)
        return;
    Link::AddRef(link);
    paused_.push_back(link);
    changed_.notify_all();
}

void TcpEchoServer::ResumeDrainedLinks()
{
    std::unique_lock<std::mutex> guard(mutex_);
    while (!stopping_) {
        if (paused_.empty()) {
            changed_.wait(guard, [&] { return stopping_ || !paused_.empty(); });
            continue;
        }
        changed_.wait_for(guard, ResumeCheckInterval, [&] { return stopping_; });
        std::vector<Link::_Handle*> ready;
        for (auto it = paused_.begin(); it != paused_.end();) {
            // A closed link reports 0 queued; its Recv is refused and it is let go.
            if (Link::GetQueuedBytes(*it) < ResumeBelow) {
                ready.push_back(*it);
                it = paused_.erase(it);
            } else {
                ++it;
            }
        }
        guard.unlock();
        for (Link::_Handle* link : ready) {
            Link::Recv(link, ReceiveSize);
            Link::Release(link);
        }
        guard.lock();
    }
}

} // namespace Hnet
