// The echo server on this library, written the way its interface asks to be used.
//
// TCP: an Acceptor on a pool of --threads workers. OnAccepted turns Nagle off and
// posts one receive of --recv-size bytes; OnReceived (which runs on a pool thread with
// the link's delivery lock held) reads what the read stream holds into a block, queues
// that block back with Send and posts the next receive.
// UDP: a DatagramLink on the same pool with --udp-receives receives posted; every
// datagram's block goes straight back to its sender (the link takes its own use of
// the block, nothing is copied) and a new receive replaces the one that completed.
#include "HarnessSockets.h"
#include "ServerProcess.h"

#include "Network/Acceptor.h"
#include "Network/DatagramLink.h"
#include "Network/Endpoint.h"
#include "Network/Link.h"
#include "Network/LinkConfig.h"
#include "System/Diagnostics.h"
#include "System/SmartHeap.h"
#include "System/Stream.h"
#include "System/ThreadPool.h"

#include <atomic>
#include <cstdint>
#include <cstdio>

namespace {

namespace Net = ::Halvrin::Network;
namespace Pool = ::Halvrin::System::Threading::ThreadPool;
namespace Stream = ::Halvrin::System::Stream;
namespace SmartHeap = ::Halvrin::System::SmartHeap;

constexpr const char* Loopback = "127.0.0.1";
constexpr unsigned int DatagramReceiveSize = 65536;

class LibraryEchoServer {
public:
    explicit LibraryEchoServer(const HarnessServer::Options& options)
        : options_(options)
    { }

    bool Start()
    {
        pool_ = Pool::CreateHandle(options_.threads);
        if (pool_ == nullptr)
            return false;
        acceptor_ = Net::Acceptor::CreateHandle(pool_, nullptr);
        datagrams_ = Net::DatagramLink::CreateHandle(pool_);
        if (acceptor_ == nullptr || datagrams_ == nullptr)
            return false;
        Net::Acceptor::SetOnAccepted(acceptor_, &OnAccepted, this);
        Net::Acceptor::SetOnReceived(acceptor_, &OnReceived, this);
        Net::Acceptor::SetOnClosed(acceptor_, &OnClosed, this);
        Net::DatagramLink::ReceivedCallback onDatagram = &OnDatagram;
        Net::DatagramLink::SetOnReceived(datagrams_, onDatagram, this);
        // The acceptor and the datagram link are told their ports: probe for a free
        // one and try again when it was taken meanwhile.
        for (int attempt = 0; attempt < 20 && port_ == 0; ++attempt) {
            const unsigned short port = HarnessSockets::ProbeFreePort();
            if (port == 0 || !Net::Acceptor::AddBinding(acceptor_, Loopback, port, false))
                continue;
            if (!Net::Acceptor::Start(acceptor_)) {
                Net::Acceptor::RemoveBinding(acceptor_, Loopback, port);
                continue;
            }
            if (!Net::DatagramLink::Start(datagrams_, port)) {
                Net::Acceptor::Stop(acceptor_);
                Net::Acceptor::RemoveBinding(acceptor_, Loopback, port);
                continue;
            }
            port_ = port;
        }
        if (port_ == 0)
            return false;
        for (unsigned int i = 0; i < options_.udpReceives; ++i)
            if (!Net::DatagramLink::Recv(datagrams_, DatagramReceiveSize))
                return false;
        return true;
    }

    void Stop()
    {
        Net::Acceptor::DestroyHandle(acceptor_);
        acceptor_ = nullptr;
        Net::DatagramLink::DestroyHandle(datagrams_);
        datagrams_ = nullptr;
        Pool::DestroyHandle(pool_);
        pool_ = nullptr;
        if (faults_.load() != 0)
            std::fprintf(stderr, "library echo: %llu sends or receives refused\n",
                static_cast<unsigned long long>(faults_.load()));
    }

    unsigned short Port() const { return port_; }

private:
    static void OnAccepted(Net::Acceptor::_Handle*, Net::Link::_Handle* link, void* userData)
    {
        auto* self = static_cast<LibraryEchoServer*>(userData);
        Net::LinkConfig::SetValue(Net::Link::GetConfig(link), "TcpNoDelay", true);
        if (!Net::Link::Recv(link, self->options_.recvSize))
            self->faults_.fetch_add(1, std::memory_order_relaxed);
    }

    static void OnReceived(Net::Acceptor::_Handle*, Net::Link::_Handle* link, void* userData)
    {
        auto* self = static_cast<LibraryEchoServer*>(userData);
        Stream::_Handle* stream = Net::Link::LockReadStream(link);
        // What the stream holds is read straight into a block that Send then queues as
        // it is (the link takes a use of the block; nothing is copied a second time).
        const unsigned int size = Stream::GetSize(stream);
        if (size > 0) {
            SmartHeap::_Block* block = SmartHeap::Alloc(size);
            const unsigned int bytes = block != nullptr ? Stream::Read(stream, block, size) : 0;
            // A link the peer has closed drops the data and still says true.
            if (bytes == 0 || !Net::Link::Send(link, block, bytes))
                self->faults_.fetch_add(1, std::memory_order_relaxed);
            SmartHeap::Free(block);
        }
        Net::Link::UnlockReadStream(link);
        // A closing link refuses the receive with NotStarted: its normal end.
        if (!Net::Link::Recv(link, self->options_.recvSize)
            && Halvrin::System::Diagnostics::GetLastError() != Net::ErrorCode::NotStarted)
            self->faults_.fetch_add(1, std::memory_order_relaxed);
    }

    static void OnClosed(Net::Acceptor::_Handle*, Net::Link::_Handle*, void*) { }

    static void OnDatagram(Net::DatagramLink::_Handle* link, Net::Endpoint::_Handle* const sender,
        SmartHeap::_Block* block, unsigned int size, void* userData)
    {
        auto* self = static_cast<LibraryEchoServer*>(userData);
        if (!Net::DatagramLink::Send(link, sender, block, size))
            self->faults_.fetch_add(1, std::memory_order_relaxed);
        if (!Net::DatagramLink::Recv(link, DatagramReceiveSize)
            && Halvrin::System::Diagnostics::GetLastError() != Net::ErrorCode::NotStarted)
            self->faults_.fetch_add(1, std::memory_order_relaxed);
    }

    const HarnessServer::Options options_;
    Pool::_Handle* pool_ = nullptr;
    Net::Acceptor::_Handle* acceptor_ = nullptr;
    Net::DatagramLink::_Handle* datagrams_ = nullptr;
    unsigned short port_ = 0;
    std::atomic<std::uint64_t> faults_ { 0 };
};

} // namespace

int main(int argc, char** argv)
{
    HarnessServer::PrepareProcess();
    const HarnessServer::Options options = HarnessServer::ParseOptions(argc, argv, "");
    LibraryEchoServer server(options);
    if (!server.Start()) {
        std::fprintf(
            stderr, "library echo: cannot start (last error %u)\n", Halvrin::System::Diagnostics::GetLastError());
        server.Stop();
        return 1;
    }
    HarnessServer::AnnounceReady(server.Port(), server.Port());
    HarnessServer::WaitForStop(options);
    server.Stop();
    return 0;
}
