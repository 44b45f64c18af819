// The calls that the re-entrancy race makes, as a table: each kind of call has a name
// (shown by the watchdog), the places it may be made from, a weight for the random
// choice, and a body that makes the call and says whether its result and last error
// are among those the interface documents for it.
#pragma once

#include <atomic>
#include <initializer_list>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "Network/Acceptor.h"
#include "Network/Connector.h"
#include "Network/DatagramLink.h"
#include "Network/Endpoint.h"
#include "Network/Filter.h"
#include "Network/FilterChain.h"
#include "Network/Link.h"
#include "Network/LinkConfig.h"
#include "Network/LinkExtensions.h"
#include "System/ThreadPool.h"
#include "Watchdog.h"

namespace Halvrin::Testing::Races {

namespace Net = ::Halvrin::Network;

// Where a call is made from. A kind of call lists the places where the interface
// allows it: owner functions only from test threads and that owner's own callbacks
// (so no call can reach an owner that another thread is destroying), link data and
// the read stream from where the link's lock is held, and from filter hooks only
// what a hook may call on its link.
enum Site : unsigned {
    TestThread = 1u << 0,
    AcceptorCallback = 1u << 1,
    ConnectorCallback = 1u << 2,
    FilterHook = 1u << 3,
    DatagramCallback = 1u << 4,
};
constexpr unsigned OwnerCallbacks = AcceptorCallback | ConnectorCallback;
constexpr unsigned Callbacks = OwnerCallbacks | FilterHook;
constexpr unsigned Anywhere = TestThread | Callbacks | DatagramCallback;

// What the library told the observers of one link. Made when the link is first seen
// (the filter's opened hook on the server side, OnConnected on the client side) and
// kept as the link's data, whose release function checks and frees it.
struct LinkState {
    explicit LinkState(bool isServer)
        : server(isServer)
    { }
    const bool server;
    std::atomic<int> hookOpened { 0 };
    std::atomic<int> hookClosed { 0 };
    std::atomic<int> opened { 0 };
    std::atomic<int> closed { 0 };
};

// A link that a test thread keeps with a reference of its own.
struct HeldLink {
    Net::Link::_Handle* link;
};

// Everything the actors share.
struct World {
    unsigned int seed = 0;
    Watchdog* watchdog = nullptr;
    System::Threading::ThreadPool::_Handle* pool = nullptr;
    Net::FilterChain::_Handle* chain = nullptr;
    Net::Filter::_Handle* relay = nullptr;
    Net::Acceptor::_Handle* acceptor = nullptr;
    Net::Connector::_Handle* connector = nullptr;
    unsigned short port = 0;
    // A datagram link that sends to itself, living across the rounds.
    Net::DatagramLink::_Handle* datagram = nullptr;
    Net::Endpoint::_Handle* datagramSelf = nullptr;
    unsigned short datagramPort = 0;
    // A datagram link of each round that one of its own callbacks destroys (or the
    // main thread, at the end of the round, if none did), and its address. The
    // address, and so the port, stays the same across the rounds.
    std::atomic<Net::DatagramLink::_Handle*> doomed { nullptr };
    std::atomic<bool> doomedDestroyed { false };
    Net::Endpoint::_Handle* doomedAddress = nullptr;
    unsigned short doomedPort = 0;
    std::atomic<long long> destroyedByOwnCallback { 0 };
    // Tells the pool threads' random generators of this run from those of an earlier one.
    long long generation = 0;

    std::atomic<long long> iterations { 0 };
    std::atomic<long long> calls { 0 };
    std::atomic<long long> callbacks { 0 };
    std::atomic<long long> datagramsReceived { 0 };
    std::atomic<long long> wrongResults { 0 };
    std::atomic<long long> doubleCallbacks { 0 };
    std::atomic<long long> linksOpened { 0 };
    std::atomic<long long> linksClosed { 0 };
    std::atomic<long long> statesMade { 0 };
    std::atomic<long long> statesReleased { 0 };
    std::atomic<long long> attributeAddsWithRelease { 0 };
    std::atomic<long long> attributeReleases { 0 };
    std::atomic<int> live { 0 };

    std::mutex heldMutex;
    std::vector<HeldLink> held;

    std::mutex findingsMutex;
    std::vector<std::string> findings; // the first few, for the failure message

    // A held link with a reference of the caller's own, to give back with
    // Link::Release; null when none is held.
    Net::Link::_Handle* Borrow(std::mt19937& random)
    {
        std::lock_guard<std::mutex> guard(heldMutex);
        if (held.empty())
            return nullptr;
        Net::Link::_Handle* link = held[random() % held.size()].link;
        Net::Link::AddRef(link);
        return link;
    }

    void Finding(std::atomic<long long>& counter, const std::string& what)
    {
        counter.fetch_add(1);
        std::lock_guard<std::mutex> guard(findingsMutex);
        if (findings.size() < 20)
            findings.push_back(what);
    }
};

// The actor making a call: the world, its random generator and its watchdog slot.
struct Actor {
    World& world;
    std::mt19937& random;
    Watchdog::Slot& slot;
};

struct CallKind {
    const char* name;
    unsigned sites;
    unsigned weight;
    bool needsLink;
    // Makes the call; true when the result and the last error are documented ones.
    bool (*run)(Actor& actor, Net::Link::_Handle* link);
};

// The whole table (CallTable.cpp).
const std::vector<CallKind>& Calls();

// A kind allowed at `site`, chosen by weight; one that needs a link only when
// `haveLink`. Never null: some kinds need no link and are allowed everywhere.
const CallKind& ChooseCall(std::mt19937& random, unsigned site, bool haveLink);

// Makes the call under the watchdog and counts it; a result that the interface does
// not document becomes a finding.
void MakeCall(Actor& actor, const CallKind& kind, Net::Link::_Handle* link);

// Finds a kind by name (for the calls that every callback makes on purpose).
const CallKind& CallNamed(const char* name);

} // namespace Halvrin::Testing::Races
