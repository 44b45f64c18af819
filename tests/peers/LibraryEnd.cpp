/*
 * Runs one acceptor or connector on its own thread pool and pairs each link it opens with a raw
 * socket held by the test. The constructor builds the pool, then the owner, and registers static
 * callbacks that carry the object's address back as their last argument. Pool threads enter
 * through those callbacks, which record the event, call the test's hook and wake threads waiting
 * on the counters. Open runs on the test's thread and relies on that order to find its link in the
 * shared list, which a mutex guards. Teardown goes the other way: owner first, then link
 * references, then the pool.
 */
#include "LibraryEnd.h"

#include "FreePort.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>

namespace Halvrin::Testing {
namespace ThreadPool = ::Halvrin::System::Threading::ThreadPool;

std::string SideName(LibrarySide side)
{
    return side == LibrarySide::Acceptor ? "Acceptor" : "Connector";
}

LibraryEnd::LibraryEnd(
    LibrarySide side, LinkHooks hooks, unsigned int threads, bool keepLinks, Net::FilterChain::_Handle* chain)
    : side_(side)
    , hooks_(std::move(hooks))
    , keepLinks_(keepLinks)
{
    pool_ = ThreadPool::CreateHandle(threads);
    // Each early return here leaves ready_ false, so Ready reports the failure and Open hands back
    // an empty connection.
    if (pool_ == nullptr)
        return;
    using AcceptorCallback = void (*)(Net::Acceptor::_Handle*, Net::Link::_Handle*, void*);
    using ConnectorCallback = void (*)(Net::Connector::_Handle*, Net::Link::_Handle*, void*);
    if (side_ == LibrarySide::Acceptor) {
        acceptor_ = Net::Acceptor::CreateHandle(pool_, chain);
        if (acceptor_ == nullptr)
            return;
        // The lambdas capture nothing, so they convert to plain function pointers; the object
        // arrives through the void pointer registered with them.
        const AcceptorCallback opened
            = [](Net::Acceptor::_Handle*, Net::Link::_Handle* link, void* self) { OnOpened(link, self); };
        const AcceptorCallback received
            = [](Net::Acceptor::_Handle*, Net::Link::_Handle* link, void* self) { OnReceived(link, self); };
        const AcceptorCallback closed
            = [](Net::Acceptor::_Handle*, Net::Link::_Handle* link, void* self) { OnClosed(link, self); };
        Net::Acceptor::SetOnAccepted(acceptor_, opened, this);
        Net::Acceptor::SetOnReceived(acceptor_, received, this);
        Net::Acceptor::SetOnClosed(acceptor_, closed, this);
        // Listening starts only after all three callbacks are set, so no link can be accepted
        // without them.
        ready_ = StartListening();
    } else {
        connector_ = Net::Connector::CreateHandle(pool_, chain);
        if (connector_ == nullptr)
            return;
        const ConnectorCallback opened
            = [](Net::Connector::_Handle*, Net::Link::_Handle* link, void* self) { OnOpened(link, self); };
        const ConnectorCallback received
            = [](Net::Connector::_Handle*, Net::Link::_Handle* link, void* self) { OnReceived(link, self); };
        const ConnectorCallback closed
            = [](Net::Connector::_Handle*, Net::Link::_Handle* link, void* self) { OnClosed(link, self); };
        Net::Connector::SetOnConnected(connector_, opened, this);
        Net::Connector::SetOnReceived(connector_, received, this);
        Net::Connector::SetOnDisconnected(connector_, closed, this);
        ready_ = true;
    }
}

LibraryEnd::~LibraryEnd()
{
    Destroy();
    ThreadPool::DestroyHandle(pool_);
}

bool LibraryEnd::StartListening()
{
    // The port is free when it is picked, but another test may take it before Start
    // binds it; then another is picked.
    for (int attempt = 0; attempt < 20; ++attempt) {
        const unsigned short port = FreeLoopbackPort();
        if (port == 0 || !Net::Acceptor::AddBinding(acceptor_, "127.0.0.1", port, true))
            continue;
        if (Net::Acceptor::Start(acceptor_)) {
            port_ = port;
            return true;
        }
        // Takes the failed binding off again, so the next attempt starts with only its own port.
        Net::Acceptor::RemoveBinding(acceptor_, "127.0.0.1", port);
    }
    return false;
}

LibraryEnd::Connection LibraryEnd::Open(const std::function<void(RawSocket&)>& prepare)
{
    Connection connection;
    if (!ready_)
        return connection;
    // Read before connecting, because the opened event may arrive on a pool thread before the wait
    // begins. With 2 links already opened, the wait below is for a count of 3; reading the count
    // late could give 3 and wait for a fourth.
    const int before = opened_.Count();
    if (side_ == LibrarySide::Acceptor) {
        connection.peer = RawSocket::Tcp();
        if (prepare)
            prepare(connection.peer);
        if (!connection.peer.Connect(port_))
            return {};
    } else {
        RawSocket listener = RawSocket::Tcp();
        if (prepare)
            prepare(listener);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The zeroed address leaves the port at 0, so the system picks a free one at bind, and
        // LocalPort then reads it back.
        if (bind(listener.Fd(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0
            || listen(listener.Fd(), 1) != 0)
            return {};
        if (!ConnectTo(LocalPort(listener)))
            return {};
        connection.peer = Accept(listener);
        if (!connection.peer.IsOpen())
            return {};
    }
    // Connections are opened one at a time, so the link opened next is this one.
    if (!opened_.WaitFor(before + 1))
        return {};
    std::lock_guard<std::mutex> guard(lock_);
    // OnOpened stores the link before it notifies, so after the wait the last entry is the new
    // one.
    if (keepLinks_)
        connection.link = links_.back();
    return connection;
}

bool LibraryEnd::ConnectTo(unsigned short port)
{
    return connector_ != nullptr && Net::Connector::Connect(connector_, "127.0.0.1", port);
}

void LibraryEnd::Destroy()
{
    // The side not in use is still null here, and both are null on the destructor's call after an
    // explicit Destroy.
    Net::Acceptor::DestroyHandle(acceptor_);
    acceptor_ = nullptr;
    Net::Connector::DestroyHandle(connector_);
    connector_ = nullptr;
    ready_ = false;
    std::vector<Net::Link::_Handle*> links;
    {
        std::lock_guard<std::mutex> guard(lock_);
        // The list is emptied under the lock and released outside it, so a second call finds no
        // reference to give back twice.
        links.swap(links_);
    }
    for (Net::Link::_Handle* link : links)
        Net::Link::Release(link);
}

void LibraryEnd::ReleaseLink(Net::Link::_Handle* link)
{
    {
        std::lock_guard<std::mutex> guard(lock_);
        const auto found = std::find(links_.begin(), links_.end(), link);
        if (found == links_.end())
            return;
        // Removing the entry before releasing keeps Destroy from releasing the same reference
        // again; an unknown link is left alone.
        links_.erase(found);
    }
    Net::Link::Release(link);
}

void LibraryEnd::OnOpened(Net::Link::_Handle* link, void* self)
{
    auto* end = static_cast<LibraryEnd*>(self);
    if (end->keepLinks_) {
        // The reference is taken during the callback, before the pointer is stored where other
        // threads can use it.
        Net::Link::AddRef(link);
        std::lock_guard<std::mutex> guard(end->lock_);
        end->links_.push_back(link);
    }
    if (end->hooks_.opened)
        end->hooks_.opened(link);
    // Notifies last, so when Open returns the link is in the list and the opened hook has
    // finished.
    end->opened_.Notify();
}

void LibraryEnd::OnReceived(Net::Link::_Handle* link, void* self)
{
    auto* end = static_cast<LibraryEnd*>(self);
    end->received_.fetch_add(1);
    if (end->hooks_.received)
        end->hooks_.received(link);
}

void LibraryEnd::OnClosed(Net::Link::_Handle* link, void* self)
{
    auto* end = static_cast<LibraryEnd*>(self);
    if (end->hooks_.closed)
        end->hooks_.closed(link);
    // Notifying after the hook lets a test read what its closed hook wrote once WaitForClosed
    // succeeds.
    end->closed_.Notify();
}

} // namespace Halvrin::Testing
