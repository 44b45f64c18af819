// What fuzz_text keeps from one input to the next: a pool, an acceptor on a loopback
// port and a connector, and one link between them whose connector end holds the
// configuration and attributes that inputs set and read. It is made by the first
// input and destroyed when the process exits. Every further link that an input
// connects is closed by the connector as soon as it opens; the input waits until
// both of its ends have been reported closed.
#pragma once

#include <condition_variable>
#include <mutex>

#include "Network/Acceptor.h"
#include "Network/Connector.h"
#include "Network/Link.h"
#include "System/ThreadPool.h"

namespace Halvrin::Fuzzing {

class StandingPair {
public:
    // The pair, made on first use.
    static StandingPair& Get();

    StandingPair(const StandingPair&) = delete;
    StandingPair& operator=(const StandingPair&) = delete;
    ~StandingPair();

    System::Threading::ThreadPool::_Handle* Pool() const { return pool_; }
    unsigned short Port() const { return port_; }
    // The connector's end of the standing link; the pair holds a reference.
    Network::Link::_Handle* Link() const { return link_; }

    // Connects to `host` on the acceptor's port. When it succeeds, waits until the
    // new link has been reported closed, and its acceptor's end too when the host is
    // one that reaches the acceptor on 127.0.0.1.
    bool ConnectAndClose(const char* host, bool reachesAcceptor);

private:
    StandingPair();

    static void Accepted(Network::Acceptor::_Handle*, Network::Link::_Handle* link, void* pair);
    static void Received(Network::Acceptor::_Handle*, Network::Link::_Handle* link, void* pair);
    static void AcceptorClosed(Network::Acceptor::_Handle*, Network::Link::_Handle* link, void* pair);
    static void Connected(Network::Connector::_Handle*, Network::Link::_Handle* link, void* pair);
    static void ConnectorReceived(Network::Connector::_Handle*, Network::Link::_Handle* link, void* pair);
    static void Disconnected(Network::Connector::_Handle*, Network::Link::_Handle* link, void* pair);

    // Waits until `done` holds under the lock; aborts when it does not in time.
    template <typename Done> void WaitFor(Done done, const char* what);

    System::Threading::ThreadPool::_Handle* pool_ = nullptr;
    Network::Acceptor::_Handle* acceptor_ = nullptr;
    Network::Connector::_Handle* connector_ = nullptr;
    unsigned short port_ = 0;
    Network::Link::_Handle* link_ = nullptr;

    std::mutex lock_;
    std::condition_variable changed_;
    int accepted_ = 0;
    int acceptorClosed_ = 0;
    int connected_ = 0;
    int connectorClosed_ = 0;
};

} // namespace Halvrin::Fuzzing
