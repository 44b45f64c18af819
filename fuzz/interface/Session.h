// The loopback world of one input of fuzz_interface: a pool, a filter chain with the
// filters the input added, at most one acceptor and one connector at a time, and
// every link they opened with what each end sent and received.
//
// The owners' callbacks record into the session on pool threads; the fuzzing thread
// reads under the session's lock and waits there, with a time limit, for the callback
// that each step expects. The session's lock is always taken last: the fuzzing thread
// never calls the library while it holds it, and callbacks take it with their link's
// lock already held.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "Network/Acceptor.h"
#include "Network/Connector.h"
#include "Network/DatagramLink.h"
#include "Network/Endpoint.h"
#include "Network/Filter.h"
#include "Network/FilterChain.h"
#include "Network/Link.h"
#include "System/ThreadPool.h"

namespace Halvrin::Fuzzing {

namespace Network = Halvrin::Network;
namespace ThreadPool = Halvrin::System::Threading::ThreadPool;

struct LinkSlot {
    // Set before the slot is published, never changed afterwards.
    Network::Link::_Handle* handle = nullptr;
    bool accepted = false; // made by the acceptor, otherwise by the connector
    unsigned short localPort = 0;
    unsigned short remotePort = 0;
    void* context = nullptr; // what OnConnectedEx was given

    // Under the session's lock.
    bool closed = false; // the owner's closed callback has run
    std::string received; // every byte taken out of the read stream, in order
    std::string sent; // every byte that Send accepted, in order
    LinkSlot* peer = nullptr; // the other end, when it is one of this session's links

    // The fuzzing thread's own.
    bool held = false; // the session holds a reference (taken in the opened callback)
    std::map<std::string, std::pair<void*, bool>> attributes; // name -> value, has a release function
    void* data = nullptr; // what SetData stored last
    bool dataRelease = false; // SetData registered a release function
    bool closeWhenSent = false; // CloseWhenSent was called
};

// A filter of the session's chain and how its hooks pass events on.
struct FuzzFilter {
    Network::Filter::_Handle* handle = nullptr;
    std::string name;
    bool inChain = false;
};

// One of the session's two datagram links. Datagrams carry their sequence number in
// their first bytes and a pattern made from it after, so that the receiving end can
// tell each one apart and check it whole.
struct Session;
struct DatagramEnd {
    Session* session = nullptr;
    Network::DatagramLink::_Handle* handle = nullptr; // set before the link starts
    unsigned short port = 0; // the port it was started on; 0 when stopped or left to the system
    bool started = false;
    bool receiving = false; // a receive was posted since the last Start
    // Under the session's lock.
    int unnamed = 0; // datagrams cut too short to carry their sequence number
    std::map<std::uint32_t, unsigned int> expected; // sequence -> size sent, until it arrives
};

struct Session {
    Session(unsigned int threads, unsigned int repostSize, bool echo, bool closeOnMark);

    // Waits until `done` holds (it is evaluated under the lock); aborts with `what`
    // when it does not within the limit: a callback that the library owes never came.
    // `tell`, when given, prints what was seen before the abort (under the lock too).
    void WaitFor(const std::function<bool()>& done, const char* what, const std::function<void()>& tell = {});

    // Waits until no link is open whose other end has closed, and no accepted link
    // without a partner of ours is open: the far end of each has gone, so the link
    // sees the end of the stream through the receive it always has outstanding.
    void Settle();

    // The session's links that it still holds, in the order they opened.
    std::vector<LinkSlot*> HeldLinks();
    bool AnyHeldLink();
    bool IsClosed(LinkSlot* slot);

    ThreadPool::_Handle* pool = nullptr;
    Network::FilterChain::_Handle* chain = nullptr;
    std::vector<FuzzFilter> filters;
    bool filterDestroyedInChain = false; // the chain must not change any more

    Network::Acceptor::_Handle* acceptor = nullptr;
    bool acceptorCallbacks = false; // all three registered
    bool listening = false;
    bool bound = false; // the acceptor has its binding of 127.0.0.1 on port 0
    unsigned short port = 0; // the port that binding listened on at the last Start

    Network::Connector::_Handle* connector = nullptr;
    bool connectedCallback = false;
    bool connectedExCallback = false;
    bool connectorCallbacks = false; // OnReceived and OnDisconnected

    unsigned int repostSize;
    // Set for the whole input: the acceptor's links send back what they receive,
    // from their received callback (and the fuzzing thread sends only from the
    // connector's end); a link that receives the byte closeMark closes itself there.
    bool echo = false;
    bool closeOnMark = false;
    static constexpr char closeMark = '\xC1';
    int connects = 0;

    DatagramEnd datagrams[2];
    std::uint32_t datagramSequence = 0;

    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::unique_ptr<LinkSlot>> slots; // every link opened for this input
    std::map<Network::Link::_Handle*, LinkSlot*> live; // finds a link's slot in callbacks

    // Release functions registered and not replaced or removed, and those that ran.
    int releasesArmed = 0;
    std::atomic<int> releasesRun { 0 };
};

// The owners' callbacks; user data is the session.
void Accepted(Network::Acceptor::_Handle*, Network::Link::_Handle* link, void* session);
void AcceptorReceived(Network::Acceptor::_Handle*, Network::Link::_Handle* link, void* session);
void AcceptorClosed(Network::Acceptor::_Handle*, Network::Link::_Handle* link, void* session);
void Connected(Network::Connector::_Handle*, Network::Link::_Handle* link, void* session);
void ConnectedEx(Network::Connector::_Handle*, Network::Link::_Handle* link, void* session, void* context);
void ConnectorReceived(Network::Connector::_Handle*, Network::Link::_Handle* link, void* session);
void Disconnected(Network::Connector::_Handle*, Network::Link::_Handle* link, void* session);

// The received callback of both datagram links; user data is the link's end.
void DatagramReceived(Network::DatagramLink::_Handle* link, Network::Endpoint::_Handle* const sender,
    Halvrin::System::SmartHeap::_Block* datagram, unsigned int size, void* session);

// The pattern byte at `offset` of the datagram with that sequence number (after the
// four bytes of the number itself).
char DatagramByte(std::uint32_t sequence, std::size_t offset);

// The release function of data and attributes: counts that it ran.
void CountRelease(Network::Link::_Handle* link, void* session);

} // namespace Halvrin::Fuzzing
