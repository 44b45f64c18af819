#include "LibraryEchoServer.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <new>

#include "BenchSockets.h"
#include "Network/Acceptor.h"
#include "Network/DatagramLink.h"
#include "Network/DatagramLinkExtensions.h"
#include "Network/Link.h"
#include "Network/LinkConfig.h"
#include "Network/LinkExtensions.h"
#include "PassThroughChain.h"
#include "System/Diagnostics.h"
#include "System/SmartHeap.h"
#include "System/Stream.h"
#include "System/ThreadPool.h"

namespace EchoServers {

namespace {

namespace Net = ::Halvrin::Network;
namespace Link = ::Halvrin::Network::Link;
namespace Stream = ::Halvrin::System::Stream;
namespace SmartHeap = ::Halvrin::System::SmartHeap;

// The largest UDP payload over IPv4.
constexpr unsigned int DatagramSize = 65507;
constexpr unsigned int ReceivesPerSocket = 4;
// The receive and send buffer of each UDP socket, as the other servers' sockets get
// (BenchSockets::OpenUdpSocket): the kernel's default drops datagrams when a thousand
// are in flight over a few sockets.
constexpr unsigned int DatagramBufferBytes = 4u << 20;
constexpr unsigned long long PauseAbove = 4ull << 20;
// The read buffer of each pool thread: what one receive of the default size brings.
constexpr unsigned int ThreadBufferBytes = 64 * 1024;
constexpr unsigned long long ResumeBelow = 1ull << 20;
constexpr auto ResumeCheckInterval = std::chrono::milliseconds(2);

unsigned int LastError()
{
    return Halvrin::System::Diagnostics::GetLastError();
}

std::string Where(const std::string& address, unsigned short port)
{
    return address + ":" + std::to_string(port);
}

} // namespace

LibraryEchoServer::LibraryEchoServer(
    Halvrin::System::Threading::ThreadPool::_Handle* pool, const LibraryEchoOptions& options)
    : pool_(pool)
    , options_(options)
{ }

LibraryEchoServer::~LibraryEchoServer()
{
    Stop();
}

bool LibraryEchoServer::Fail(const std::string& problem)
{
    problem_ = problem;
    error_ = LastError();
    return false;
}

bool LibraryEchoServer::Start()
{
    return (!options_.tcp || StartTcp()) && (!options_.udp || StartUdp());
}

bool LibraryEchoServer::StartTcp()
{
    chain_ = std::make_unique<PassThroughChain>(options_.filters, options_.outerFilter);
    if (!chain_->Complete())
        return Fail("cannot make a chain of " + std::to_string(options_.filters) + " filters");
    acceptor_ = Net::Acceptor::CreateHandle(pool_, chain_->Handle());
    if (acceptor_ == nullptr)
        return Fail("cannot make the acceptor");
    Net::Acceptor::SetOnAccepted(acceptor_, &Accepted, this);
    Net::Acceptor::SetOnReceived(acceptor_, &Received, this);
    Net::Acceptor::SetOnClosed(acceptor_, &Closed, this);
    resumer_ = std::thread([this] { ResumeDrainedLinks(); });

    const std::string& address = options_.tcpAddress;
    // A free port that another program takes first fails to bind: try another one, but
    // give up at once on any other failure.
    bool otherFailure = false;
    const auto listen = [&](unsigned short port) {
        if (otherFailure)
            return false;
        Net::Acceptor::ClearBindings(acceptor_);
        if (!Net::Acceptor::AddBinding(acceptor_, address.c_str(), port, true)) {
            otherFailure = true;
            return Fail("cannot add the binding " + Where(address, port));
        }
        if (Net::Acceptor::Start(acceptor_))
            return true;
        Fail("cannot listen on " + Where(address, port));
        otherFailure = options_.tcpPort != 0 || error_ != Net::ErrorCode::BindFailed;
        return false;
    };
    if (options_.tcpPort != 0)
        tcpPort_ = listen(options_.tcpPort) ? options_.tcpPort : 0;
    else
        tcpPort_ = BenchSockets::StartOnFreePort(address, BenchSockets::PortUse::Tcp, listen);
    if (tcpPort_ == 0 && problem_.empty())
        Fail("cannot find a free port on " + address);
    return tcpPort_ != 0;
}

bool LibraryEchoServer::StartUdp()
{
    datagrams_ = Net::DatagramLink::CreateHandle(pool_);
    if (datagrams_ == nullptr)
        return Fail("cannot make the datagram link");
    Net::DatagramLink::ReceivedCallback onDatagram = &DatagramReceived;
    Net::DatagramLink::SetOnReceived(datagrams_, onDatagram, this);
    // One socket per server thread on the one port, as the other servers have; every
    // socket needs receives of its own, so a few per socket are posted at least.
    if (!Net::DatagramLink::SetSocketGroup(datagrams_, 0))
        return Fail("cannot ask for a socket group");
    if (!Net::DatagramLink::SetSocketBuffers(datagrams_, DatagramBufferBytes, DatagramBufferBytes))
        return Fail("cannot ask for the socket buffer sizes");
    const unsigned int receives = std::max(
        options_.udpReceives, ReceivesPerSocket * Halvrin::System::Threading::ThreadPool::GetThreadCount(pool_));
    bool otherFailure = false;
    const auto listen = [&](unsigned short port) {
        if (otherFailure)
            return false;
        if (Net::DatagramLink::Start(datagrams_, port))
            return true;
        Fail("cannot listen on UDP port " + std::to_string(port));
        otherFailure = options_.udpPort != 0 || error_ != Net::ErrorCode::BindFailed;
        return false;
    };
    if (options_.udpPort != 0)
        udpPort_ = listen(options_.udpPort) ? options_.udpPort : 0;
    else
        udpPort_ = BenchSockets::StartOnFreePort("0.0.0.0", BenchSockets::PortUse::Udp, listen);
    if (udpPort_ == 0)
        return problem_.empty() ? Fail("cannot find a free UDP port") : false;
    for (unsigned int i = 0; i < receives; ++i) {
        if (!Net::DatagramLink::Recv(datagrams_, DatagramSize))
            return Fail("cannot post a receive on UDP port " + std::to_string(udpPort_));
    }
    return true;
}

void LibraryEchoServer::Stop()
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
    if (acceptor_ != nullptr)
        Net::Acceptor::DestroyHandle(acceptor_);
    acceptor_ = nullptr;
    if (datagrams_ != nullptr)
        Net::DatagramLink::DestroyHandle(datagrams_);
    datagrams_ = nullptr;
    // The chain outlives the links that passed it.
    chain_.reset();
}

void LibraryEchoServer::RefusedUnlessClosing()
{
    // A closing link refuses with NotStarted: its normal end, no fault.
    if (LastError() != Net::ErrorCode::NotStarted)
        faults_.fetch_add(1, std::memory_order_relaxed);
}

void LibraryEchoServer::Accepted(Net::Acceptor::_Handle*, Link::_Handle* link, void* data)
{
    auto* self = static_cast<LibraryEchoServer*>(data);
    // Small echoes go out at once rather than waiting to be coalesced.
    Net::LinkConfig::SetValue(Link::GetConfig(link), "TcpNoDelay", true);
    if (!Link::Recv(link, self->options_.recvSize)) {
        self->RefusedUnlessClosing();
        Link::Close(link);
    }
}

void LibraryEchoServer::Received(Net::Acceptor::_Handle*, Link::_Handle* link, void* data)
{
    auto* self = static_cast<LibraryEchoServer*>(data);
    // What fits is read into this thread's buffer and sent from there: the link
    // writes it into the socket at once and copies only what the socket does not
    // take, as the other servers send from their read buffers. More than that goes
    // through a block of its own, which the link takes without a copy.
    thread_local std::unique_ptr<char[]> buffer;
    Stream::_Handle* stream = Link::LockReadStream(link);
    const unsigned int size = Stream::GetSize(stream);
    const bool fits = size <= ThreadBufferBytes;
    if (fits && size > 0 && buffer == nullptr)
        buffer.reset(new (std::nothrow) char[ThreadBufferBytes]);
    SmartHeap::_Block* block = nullptr;
    bool taken = size == 0;
    if (size > 0 && fits && buffer != nullptr) {
        taken = Stream::Read(stream, buffer.get(), size) == size;
    } else if (size > 0) {
        block = SmartHeap::Alloc(size);
        taken = block != nullptr && Stream::Read(stream, block, size) == size;
    }
    Link::UnlockReadStream(link);
    if (!taken) {
        // No memory for the echo: the stream can no longer be echoed whole.
        SmartHeap::Free(block);
        self->faults_.fetch_add(1, std::memory_order_relaxed);
        Link::Close(link);
        return;
    }
    if (size > 0) {
        // A link the peer has closed drops the data and still says true.
        const bool sent = block != nullptr ? Link::Send(link, block) : Link::Send(link, buffer.get(), size);
        if (!sent)
            self->RefusedUnlessClosing();
        SmartHeap::Free(block);
    }
    if (Link::GetQueuedBytes(link) > PauseAbove)
        self->Pause(link);
    else if (!Link::Recv(link, self->options_.recvSize))
        self->RefusedUnlessClosing();
}

void LibraryEchoServer::Closed(Net::Acceptor::_Handle*, Link::_Handle*, void*) { }

void LibraryEchoServer::DatagramReceived(Net::DatagramLink::_Handle* link, Net::Endpoint::_Handle* sender,
    SmartHeap::_Block* datagram, unsigned int size, void* data)
{
    auto* self = static_cast<LibraryEchoServer*>(data);
    // The link takes its own use of the block; no copy is made. A send the socket
    // refuses is a lost datagram, as UDP allows.
    Net::DatagramLink::Send(link, sender, datagram, size);
    if (!Net::DatagramLink::Recv(link, DatagramSize))
        self->RefusedUnlessClosing();
}

void LibraryEchoServer::Pause(Link::_Handle* link)
{
    std::lock_guard<std::mutex> guard(mutex_);
    // While the server stops the link is simply not read again; the acceptor closes it.
    if (stopping_)
        return;
    Link::AddRef(link);
    paused_.push_back(link);
    changed_.notify_all();
}

void LibraryEchoServer::ResumeDrainedLinks()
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
            if (!Link::Recv(link, options_.recvSize))
                RefusedUnlessClosing();
            Link::Release(link);
        }
        guard.lock();
    }
}

} // namespace EchoServers
