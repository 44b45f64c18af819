// The echo server on this library, written the way its interface asks to be used; the
// benchmark harness, `hnet echo` and the embedded server of `hnet bench` all serve
// through it.
//
// TCP: an Acceptor on the caller's pool. OnAccepted turns Nagle off and posts one
// receive; OnReceived reads what the read stream holds into a block, queues that block
// back with Send (the link takes a use of the block, nothing is copied again) and posts
// the next receive. Every link may pass a chain of pass-through filters, to show what
// a chain costs, after a filter of the caller's such as TLS (whose links reach
// OnAccepted once their handshake has completed).
//
// A peer that sends without reading what comes back would make its link's send queue
// grow without end. So a link whose queue holds more than a few megabytes is not read
// any further until the queue has fallen below a megabyte: a thread of the server looks
// at such links every few milliseconds (the link has no callback for a draining queue)
// and posts their receive again.
//
// UDP: a DatagramLink on the same pool with a number of receives kept posted, so that a
// burst is not dropped while one callback runs; every datagram's block goes straight
// back to its sender and a new receive replaces the one that completed.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Network/Types.h"

namespace Halvrin::System::SmartHeap {
struct _Block;
} // namespace Halvrin::System::SmartHeap

namespace Halvrin::System::Threading::ThreadPool {
struct _Handle;
} // namespace Halvrin::System::Threading::ThreadPool

namespace EchoServers {

class PassThroughChain;

struct LibraryEchoOptions {
    bool tcp = true;
    std::string tcpAddress = "127.0.0.1"; // dotted IPv4 text
    unsigned short tcpPort = 0; // 0: a free port
    bool udp = false; // on every local address
    unsigned short udpPort = 0; // 0: a free port
    unsigned int recvSize = 64 * 1024; // bytes each TCP receive asks for
    unsigned int udpReceives = 32; // datagram receives kept posted
    unsigned int filters = 0; // pass-through filters every TCP link passes
    // A filter every TCP link passes first, next to the socket (the TLS filter, say);
    // the caller's, destroyed by the caller after Stop.
    Halvrin::Network::Filter::_Handle* outerFilter = nullptr;
};

class LibraryEchoServer {
public:
    LibraryEchoServer(Halvrin::System::Threading::ThreadPool::_Handle* pool, const LibraryEchoOptions& options);
    // Stops, if Start succeeded or left something behind.
    ~LibraryEchoServer();
    LibraryEchoServer(const LibraryEchoServer&) = delete;
    LibraryEchoServer& operator=(const LibraryEchoServer&) = delete;

    // Listens as the options say. False when it cannot: Problem() says what failed and
    // Error() holds the library's error code (0 when the library reported none).
    bool Start();
    // Closes every link and stops listening; returns once their callbacks have run.
    void Stop();

    unsigned short TcpPort() const { return tcpPort_; }
    unsigned short UdpPort() const { return udpPort_; }
    const std::string& Problem() const { return problem_; }
    unsigned int Error() const { return error_; }
    // Sends and receives the library refused while serving, other than those of a
    // link that was closing.
    std::uint64_t Faults() const { return faults_.load(); }

private:
    static void Accepted(Halvrin::Network::Acceptor::_Handle*, Halvrin::Network::Link::_Handle* link, void* data);
    static void Received(Halvrin::Network::Acceptor::_Handle*, Halvrin::Network::Link::_Handle* link, void* data);
    static void Closed(Halvrin::Network::Acceptor::_Handle*, Halvrin::Network::Link::_Handle* link, void* data);
    static void DatagramReceived(Halvrin::Network::DatagramLink::_Handle* link,
        Halvrin::Network::Endpoint::_Handle* sender, Halvrin::System::SmartHeap::_Block* datagram, unsigned int size,
        void* data);

    bool StartTcp();
    bool StartUdp();
    bool Fail(const std::string& problem);
    void Pause(Halvrin::Network::Link::_Handle* link);
    void ResumeDrainedLinks();
    void RefusedUnlessClosing();

    Halvrin::System::Threading::ThreadPool::_Handle* const pool_;
    const LibraryEchoOptions options_;
    std::unique_ptr<PassThroughChain> chain_;
    Halvrin::Network::Acceptor::_Handle* acceptor_ = nullptr;
    Halvrin::Network::DatagramLink::_Handle* datagrams_ = nullptr;
    unsigned short tcpPort_ = 0;
    unsigned short udpPort_ = 0;
    std::string problem_;
    unsigned int error_ = 0;
    std::atomic<std::uint64_t> faults_ { 0 };

    std::mutex mutex_;
    std::condition_variable changed_;
    bool stopping_ = false;
    // Links held back, each with a reference of the server's.
    std::vector<Halvrin::Network::Link::_Handle*> paused_;
    std::thread resumer_;
};

} // namespace EchoServers
