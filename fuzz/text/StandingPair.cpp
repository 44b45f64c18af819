/*
 * Keeps one loopback link open between an acceptor and a connector of this process, and opens
 * extra ones that close at once. The constructor registers the callbacks, starts the acceptor,
 * connects and waits until both ends are open. The callbacks count opens and closes under lock_
 * and signal changed_, and WaitFor sleeps until those counts reach what a step expects. The first
 * connection to open becomes link_; Connected closes every later one.
 */
#include "text/StandingPair.h"

#include <chrono>

#include "Network/AcceptorExtensions.h"
#include "System/Stream.h"
#include "support/Require.h"

namespace Halvrin::Fuzzing {
namespace {

namespace Acceptor = Network::Acceptor;
namespace Connector = Network::Connector;
namespace Link = Network::Link;
namespace ThreadPool = System::Threading::ThreadPool;

constexpr std::chrono::seconds callbackLimit(5);
constexpr unsigned int receiveSize = 256;

} // namespace

// The first call builds the pair. The fuzz entry calls this before its first descriptor check, so
// the pair's sockets are part of that check's baseline.
StandingPair& StandingPair::Get()
{
    // Destroyed at exit before the libraries' own static objects, which were built
    // when they were loaded.
    static StandingPair pair;
    return pair;
}

StandingPair::StandingPair()
{
    pool_ = ThreadPool::CreateHandle(2);
    acceptor_ = Acceptor::CreateHandle(pool_, nullptr);
    connector_ = Connector::CreateHandle(pool_, nullptr);
    FUZZ_REQUIRE(pool_ != nullptr && acceptor_ != nullptr && connector_ != nullptr, "the standing pair can be made");
    Acceptor::SetOnAccepted(acceptor_, Accepted, this);
    Acceptor::SetOnReceived(acceptor_, Received, this);
    Acceptor::SetOnClosed(acceptor_, AcceptorClosed, this);
    Connector::SetOnConnected(connector_, Connected, this);
    Connector::SetOnReceived(connector_, ConnectorReceived, this);
    Connector::SetOnDisconnected(connector_, Disconnected, this);
    Acceptor::AddBinding(acceptor_, "127.0.0.1", 0, true);
    FUZZ_REQUIRE(Acceptor::Start(acceptor_), "the standing acceptor starts on port 0");
    // Binding to port 0 lets the system choose, so the real port is known only after Start.
    port_ = Acceptor::GetListeningPort(acceptor_, "127.0.0.1", 0);
    FUZZ_REQUIRE(port_ != 0, "the standing acceptor tells its port");
    FUZZ_REQUIRE(Connector::Connect(connector_, "127.0.0.1", port_, 5000), "the standing link connects");
    // The two ends may report in either order, so both are awaited.
    WaitFor([this] { return link_ != nullptr && accepted_ == 1; }, "the standing link opens at both ends");
}

StandingPair::~StandingPair()
{
    // Gives back the reference Connected took. The pool goes last because the acceptor and
    // connector were made on it.
    Link::Release(link_);
    Connector::DestroyHandle(connector_);
    Acceptor::DestroyHandle(acceptor_);
    ThreadPool::DestroyHandle(pool_);
}

// Evaluates `done` under lock_ before sleeping, so a callback that already ran is not missed;
// aborts after callbackLimit.
template <typename Done> void StandingPair::WaitFor(Done done, const char* what)
{
    std::unique_lock guard(lock_);
    FUZZ_REQUIRE(changed_.wait_for(guard, callbackLimit, done), what);
}

bool StandingPair::ConnectAndClose(const char* host, bool reachesAcceptor)
{
    int acceptedBefore = 0;
    int connectedBefore = 0;
    {
        // Counts are taken before Connect, since callbacks may run before it returns.
        std::lock_guard guard(lock_);
        acceptedBefore = accepted_;
        connectedBefore = connected_;
    }
    if (!Connector::Connect(connector_, host, port_, 5000))
        return false;
    // The connector's end closes itself as it opens. When the connection reached the
    // acceptor, its end sees the close through its receive and closes too.
    WaitFor([&] { return connected_ > connectedBefore && connectorClosed_ == connected_ - 1; },
        "a link closed as it opened is reported closed");
    if (reachesAcceptor) {
        WaitFor([&] { return accepted_ > acceptedBefore && acceptorClosed_ == accepted_ - 1; },
            "the acceptor's end of a closed link closes");
    }
    return true;
}

void StandingPair::Accepted(Acceptor::_Handle*, Link::_Handle* link, void* pair)
{
    auto& self = *static_cast<StandingPair*>(pair);
    // Posted before the count rises, so a waiter that sees the new count knows this receive was
    // already requested.
    Link::Recv(link, receiveSize);
    std::lock_guard guard(self.lock_);
    ++self.accepted_;
    self.changed_.notify_all();
}

void StandingPair::Received(Acceptor::_Handle*, Link::_Handle* link, void*)
{
    // Received bytes are discarded, then the next receive is posted.
    System::Stream::Clear(Link::LockReadStream(link));
    Link::UnlockReadStream(link);
    Link::Recv(link, receiveSize);
}

void StandingPair::AcceptorClosed(Acceptor::_Handle*, Link::_Handle*, void* pair)
{
    auto& self = *static_cast<StandingPair*>(pair);
    std::lock_guard guard(self.lock_);
    ++self.acceptorClosed_;
    self.changed_.notify_all();
}

void StandingPair::Connected(Connector::_Handle*, Link::_Handle* link, void* pair)
{
    auto& self = *static_cast<StandingPair*>(pair);
    std::unique_lock guard(self.lock_);
    ++self.connected_;
    if (self.link_ == nullptr) {
        Link::AddRef(link);
        self.link_ = link;
        // Unlocked before calling the link, because Disconnected takes lock_ too and would
        // deadlock if Close ran it on this thread.
        guard.unlock();
        Link::Recv(link, receiveSize);
    } else {
        guard.unlock();
        Link::Close(link);
    }
    self.changed_.notify_all();
}

void StandingPair::ConnectorReceived(Connector::_Handle*, Link::_Handle* link, void* pair)
{
    Received(nullptr, link, pair);
}

void StandingPair::Disconnected(Connector::_Handle*, Link::_Handle*, void* pair)
{
    auto& self = *static_cast<StandingPair*>(pair);
    std::lock_guard guard(self.lock_);
    ++self.connectorClosed_;
    self.changed_.notify_all();
}

} // namespace Halvrin::Fuzzing
