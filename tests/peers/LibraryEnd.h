// The library's end of the peer tests: an acceptor listening on loopback, or a
// connector that connects to a listener of the test, on a pool of its own. It counts
// what the owner reports, keeps a reference to every link it opened, and passes each
// event on to the hooks that the test set.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "Network/Acceptor.h"
#include "Network/Connector.h"
#include "Network/FilterChain.h"
#include "Network/Link.h"
#include "RawSocket.h"
#include "System/ThreadPool.h"
#include "TestSupport.h"

namespace Halvrin::Testing {

namespace Net = ::Halvrin::Network;

enum class LibrarySide { Acceptor, Connector };

// For test names: "Acceptor" or "Connector".
std::string SideName(LibrarySide side);

// What a test does with the events of its links, on pool threads. Unset hooks do
// nothing; they are set before the first link opens and not changed afterwards.
struct LinkHooks {
    std::function<void(Net::Link::_Handle*)> opened;
    std::function<void(Net::Link::_Handle*)> received;
    std::function<void(Net::Link::_Handle*)> closed;
};

class LibraryEnd {
public:
    // `keepLinks` false: the end takes no reference of its own, and Open does not
    // return the link (a test that cycles through many connections). `chain`, when
    // given, is the owner's filter chain; it must outlive the end.
    LibraryEnd(LibrarySide side, LinkHooks hooks, unsigned int threads = 4, bool keepLinks = true,
        Net::FilterChain::_Handle* chain = nullptr);
    // Destroys the owner, gives the links back, then destroys the pool.
    ~LibraryEnd();
    LibraryEnd(const LibraryEnd&) = delete;
    LibraryEnd& operator=(const LibraryEnd&) = delete;

    // The pool made, the owner made and, for an acceptor, listening.
    bool Ready() const { return ready_; }
    System::Threading::ThreadPool::_Handle* Pool() const { return pool_; }
    // The loopback port the acceptor listens on.
    unsigned short Port() const { return port_; }

    // One connection between a raw socket of the test and a link of the library. The
    // link holds a reference of this end's own until the end is destroyed (or
    // ReleaseLink gives it back).
    struct Connection {
        RawSocket peer;
        Net::Link::_Handle* link = nullptr;
    };
    // Opens a connection and waits until the link's opened event has been handled.
    // `prepare` runs on the raw socket before it connects (acceptor side) or on the
    // listener that will accept it, before it listens (connector side), so that
    // buffer sizes set there hold from the handshake on. Not open when it failed.
    Connection Open(const std::function<void(RawSocket&)>& prepare = {});

    // Connects the connector to a listener on 127.0.0.1:`port`, as Connector::Connect
    // does: true once the connection has been handed to the pool.
    bool ConnectTo(unsigned short port);

    // Destroys the acceptor or connector: every link has been closed and reported
    // and no callback of it runs any more. Then gives the links' references back.
    void Destroy();
    // Gives back this end's reference to one link before the end is destroyed, so
    // that a closed link is destroyed now.
    void ReleaseLink(Net::Link::_Handle* link);

    int Opened() { return opened_.Count(); }
    int Closed() { return closed_.Count(); }
    int ReceivedCalls() const { return received_.load(); }
    bool WaitForOpened(int count, std::chrono::milliseconds limit = Limit()) { return opened_.WaitFor(count, limit); }
    bool WaitForClosed(int count, std::chrono::milliseconds limit = Limit()) { return closed_.WaitFor(count, limit); }

private:
    static void OnOpened(Net::Link::_Handle* link, void* self);
    static void OnReceived(Net::Link::_Handle* link, void* self);
    static void OnClosed(Net::Link::_Handle* link, void* self);
    bool StartListening();

    const LibrarySide side_;
    const LinkHooks hooks_;
    const bool keepLinks_;
    System::Threading::ThreadPool::_Handle* pool_ = nullptr;
    Net::Acceptor::_Handle* acceptor_ = nullptr;
    Net::Connector::_Handle* connector_ = nullptr;
    unsigned short port_ = 0;
    bool ready_ = false;

    std::mutex lock_;
    std::vector<Net::Link::_Handle*> links_; // guarded by lock_
    Signal opened_;
    Signal closed_;
    std::atomic<int> received_ { 0 };
};

} // namespace Halvrin::Testing
