// A TCP echo server on an acceptor: every link gets back what it sends.
//
// A peer that sends without reading what comes back would make its link's send
// queue grow without end. So a link whose queue holds more than a few megabytes is
// not read any further until the queue has fallen below a megabyte: a thread of the
// server looks at such links every few milliseconds (the link has no callback for a
// draining queue) and posts their receive again.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Network/Types.h"

namespace Halvrin::System::Threading::ThreadPool {
struct _Handle;
} // namespace Halvrin::System::Threading::ThreadPool

namespace Hnet {

class TcpEchoServer {
public:
    // Listens on `address` and `port` (0: a free port). Failure when it cannot.
    TcpEchoServer(
        Halvrin::System::Threading::ThreadPool::_Handle* pool, const std::string& address, unsigned short port);
    // Closes every link and stops listening (Acceptor::DestroyHandle).
    ~TcpEchoServer();
    TcpEchoServer(const TcpEchoServer&) = delete;
    TcpEchoServer& operator=(const TcpEchoServer&) = delete;

    unsigned short Port() const { return port_; }

private:
    static void Accepted(Halvrin::Network::Acceptor::_Handle*, Halvrin::Network::Link::_Handle* link, void* data);
    static void Received(Halvrin::Network::Acceptor::_Handle*, Halvrin::Network::Link::_Handle* link, void* data);
    static void Closed(Halvrin::Network::Acceptor::_Handle*, Halvrin::Network::Link::_Handle* link, void* data);

    void Shutdown();
    void Pause(Halvrin::Network::Link::_Handle* link);
    void ResumeDrainedLinks();

    Halvrin::Network::Acceptor::_Handle* acceptor_ = nullptr;
    unsigned short port_ = 0;

    std::mutex mutex_;
    std::condition_variable changed_;
    bool stopping_ = false;
    // Links held back, each with a reference of the server's.
    std::vector<Halvrin::Network::Link::_Handle*> paused_;
    std::thread resumer_;
};

} // namespace Hnet
