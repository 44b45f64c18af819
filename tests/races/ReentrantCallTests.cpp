// Re-entrant and racing calls. An acceptor (whose links pass a filter chain) and a
// connector (whose links do not) serve a small population of loopback links, and a
// datagram link sends to itself. Every callback the library makes (opened, received,
// closed, the filter's opened, received, send and closed hooks, and the datagram
// received callback) makes a few calls chosen at random from the call
// table, and test threads make calls from the same table at the same time on links
// they hold with references of their own. Each round ends with both owners destroyed
// while the test threads go on calling the links they still hold.
//
// What it looks for: lock cycles between a link's locks, the owners' registries and
// bindings and the filter hooks (the watchdog ends the run and shows every actor's
// call when one stalls), use after free when closes, releases and destruction cross
// (the sanitizer builds), and callbacks that come twice or after the close.
#include <gtest/gtest.h>

#include <cstdlib>
#include <initializer_list>
#include <random>
#include <thread>

#include "CallTable.h"
#include "FreePort.h"
#include "Network/Endpoint.h"
#include "Platform/Sockets.h"
#include "Reliability.h"
#include "System/Diagnostics.h"
#include "System/SmartHeap.h"
#include "System/Stream.h"

namespace Halvrin::Testing::Races {
namespace {

namespace Link = Net::Link;
namespace Acceptor = Net::Acceptor;
namespace Connector = Net::Connector;
namespace Filter = Net::Filter;
namespace FilterChain = Net::FilterChain;
namespace SmartHeap = ::Halvrin::System::SmartHeap;
namespace Diagnostics = ::Halvrin::System::Diagnostics;
namespace Stream = ::Halvrin::System::Stream;
namespace ThreadPool = ::Halvrin::System::Threading::ThreadPool;
namespace Sockets = ::Halvrin::Platform::Sockets;

constexpr int TestThreads = 4;
constexpr unsigned int PoolThreads = 4;
// Links the test threads keep connecting towards, and how many they hold at most.
constexpr int TargetLinks = 12;
constexpr std::size_t MostHeld = 24;
// Callbacks nested deeper than this (a send hook inside a Send made by a hook...)
// make no calls of their own, so the recursion ends.
constexpr int DeepestActing = 2;

thread_local int actingDepth = 0;

// The calling pool thread's random generator for this world, seeded from the
// world's seed and the order in which the thread first acted.
std::mt19937& PoolRandom(World& world)
{
    thread_local long long generation = -1;
    thread_local std::mt19937 random;
    static std::atomic<unsigned int> threadsSeen { 0 };
    if (generation != world.generation) {
        random.seed(world.seed * 7919u + 1000u + threadsSeen.fetch_add(1));
        generation = world.generation;
    }
    return random;
}

// A callback's own calls: one or two from the table, as allowed at `site`.
void Act(World& world, Link::_Handle* link, unsigned site)
{
    if (actingDepth >= DeepestActing)
        return;
    ++actingDepth;
    Actor actor { world, PoolRandom(world), world.watchdog->SlotOfThisThread("pool thread") };
    const int count = 1 + static_cast<int>(actor.random() % 2);
    for (int i = 0; i < count; ++i)
        MakeCall(actor, ChooseCall(actor.random, site, link != nullptr), link);
    --actingDepth;
}

LinkState* StateOf(Link::_Handle* link)
{
    return static_cast<LinkState*>(Link::GetData(link));
}

// The release function of a link's data: the link is being destroyed, so every
// observer must have heard of it as often as the others did.
void ReleaseState(Link::_Handle* link, void* userData)
{
    World& world = *static_cast<World*>(userData);
    LinkState* state = StateOf(link);
    world.statesReleased.fetch_add(1);
    if (state == nullptr)
        return;
    if (state->opened.load() != state->closed.load())
        world.Finding(world.doubleCallbacks,
            "a link was destroyed after " + std::to_string(state->opened.load()) + " opened and "
                + std::to_string(state->closed.load()) + " closed callbacks");
    if (state->server && state->hookOpened.load() != state->hookClosed.load())
        world.Finding(world.doubleCallbacks,
            "a filtered link was destroyed after " + std::to_string(state->hookOpened.load()) + " opened and "
                + std::to_string(state->hookClosed.load()) + " closed hooks");
    delete state;
}

void AttachState(World& world, Link::_Handle* link, LinkState* state)
{
    const Link::ReleaseFunction release = &ReleaseState;
    Link::SetData(link, state, release, &world);
    world.statesMade.fetch_add(1);
}

// What every opened callback does: count the link, keep the peer's close visible with
// a receive, perhaps hold the link for the test threads, then the random calls.
void Opened(World& world, Link::_Handle* link, LinkState* state, unsigned site)
{
    world.callbacks.fetch_add(1, std::memory_order_relaxed);
    if (state == nullptr) {
        world.Finding(world.doubleCallbacks, "an opened callback for a link nobody saw being made");
        return;
    }
    if (state->opened.fetch_add(1) != 0 || state->closed.load() != 0)
        world.Finding(world.doubleCallbacks, "a second opened callback, or one after the close");
    if (state->server && state->hookOpened.load() != 1)
        world.Finding(world.doubleCallbacks, "OnAccepted before the filter's opened hook");
    world.linksOpened.fetch_add(1);
    world.live.fetch_add(1);
    Actor actor { world, PoolRandom(world), world.watchdog->SlotOfThisThread("pool thread") };
    MakeCall(actor, CallNamed("Link::Recv"), link);
    {
        std::lock_guard<std::mutex> guard(world.heldMutex);
        if (world.held.size() < MostHeld && actor.random() % 2 == 0) {
            Link::AddRef(link);
            world.held.push_back({ link });
        }
    }
    Act(world, link, site);
}

void Received(World& world, Link::_Handle* link, unsigned site)
{
    world.callbacks.fetch_add(1, std::memory_order_relaxed);
    LinkState* state = StateOf(link);
    if (state == nullptr || state->opened.load() != 1 || state->closed.load() != 0)
        world.Finding(world.doubleCallbacks, "a received callback before the opened one or after the closed one");
    // The peer keeps sending: what arrived is read, and the next receive posted.
    Stream::_Handle* stream = Link::LockReadStream(link);
    Stream::Skip(stream, Stream::GetSize(stream));
    Link::UnlockReadStream(link);
    Actor actor { world, PoolRandom(world), world.watchdog->SlotOfThisThread("pool thread") };
    MakeCall(actor, CallNamed("Link::Recv"), link);
    Act(world, link, site);
}

void Closed(World& world, Link::_Handle* link, unsigned site)
{
    world.callbacks.fetch_add(1, std::memory_order_relaxed);
    LinkState* state = StateOf(link);
    if (state == nullptr || state->closed.fetch_add(1) != 0 || state->opened.load() != 1)
        world.Finding(world.doubleCallbacks, "a second closed callback, or one without the opened one");
    world.linksClosed.fetch_add(1);
    world.live.fetch_sub(1);
    Act(world, link, site);
}

void OnAccepted(Acceptor::_Handle*, Link::_Handle* link, void* data)
{
    World& world = *static_cast<World*>(data);
    Opened(world, link, StateOf(link), AcceptorCallback);
}

void OnAcceptorReceived(Acceptor::_Handle*, Link::_Handle* link, void* data)
{
    Received(*static_cast<World*>(data), link, AcceptorCallback);
}

void OnAcceptorClosed(Acceptor::_Handle*, Link::_Handle* link, void* data)
{
    Closed(*static_cast<World*>(data), link, AcceptorCallback);
}

void OnConnected(Connector::_Handle*, Link::_Handle* link, void* data)
{
    World& world = *static_cast<World*>(data);
    auto* state = new LinkState(false);
    AttachState(world, link, state);
    Opened(world, link, state, ConnectorCallback);
}

void OnConnectorReceived(Connector::_Handle*, Link::_Handle* link, void* data)
{
    Received(*static_cast<World*>(data), link, ConnectorCallback);
}

void OnDisconnected(Connector::_Handle*, Link::_Handle* link, void* data)
{
    Closed(*static_cast<World*>(data), link, ConnectorCallback);
}

// The datagram link's received callback: keeps a receive posted, then its calls.
void OnDatagram(
    Net::DatagramLink::_Handle* link, Net::Endpoint::_Handle* const, SmartHeap::_Block*, unsigned int, void* data)
{
    World& world = *static_cast<World*>(data);
    world.callbacks.fetch_add(1, std::memory_order_relaxed);
    world.datagramsReceived.fetch_add(1, std::memory_order_relaxed);
    Actor actor { world, PoolRandom(world), world.watchdog->SlotOfThisThread("pool thread") };
    {
        Watchdog::Call mark(actor.slot, "DatagramLink::Recv (from its callback)");
        Net::DatagramLink::Recv(link, 2048);
    }
    Act(world, nullptr, DatagramCallback);
}

// The received callback of the round's link that destroys itself: it calls its own
// link, and one of its calls, once, is DestroyHandle. Other callbacks of the link may
// be running then and go on calling it; the handle stays valid for them, with Send
// and Recv refused with NotStarted and Start with Failed.
void OnDoomedDatagram(
    Net::DatagramLink::_Handle* link, Net::Endpoint::_Handle* const, SmartHeap::_Block*, unsigned int, void* data)
{
    World& world = *static_cast<World*>(data);
    world.callbacks.fetch_add(1, std::memory_order_relaxed);
    Actor actor { world, PoolRandom(world), world.watchdog->SlotOfThisThread("pool thread") };
    const auto check = [&](const char* call, bool result, std::initializer_list<unsigned> codes) {
        const unsigned code = Diagnostics::GetLastError();
        bool documented = result ? code == Net::ErrorCode::Success : false;
        for (const unsigned allowed : codes)
            documented = documented || (!result && code == allowed);
        world.calls.fetch_add(1, std::memory_order_relaxed);
        if (!documented)
            world.Finding(world.wrongResults,
                std::string(call) + " (link destroying itself): last error " + std::to_string(code));
    };
    const int count = 1 + static_cast<int>(actor.random() % 3);
    for (int i = 0; i < count; ++i) {
        switch (actor.random() % 16) {
        case 0: {
            Watchdog::Call mark(actor.slot, "DatagramLink::Stop (from its callback)");
            check("DatagramLink::Stop", Net::DatagramLink::Stop(link), { Net::ErrorCode::NotStarted });
            break;
        }
        case 1:
        case 2: {
            Watchdog::Call mark(actor.slot, "DatagramLink::Start (from its callback)");
            check("DatagramLink::Start", Net::DatagramLink::Start(link, world.doomedPort),
                { Net::ErrorCode::AlreadyStarted, Net::ErrorCode::Failed, Net::ErrorCode::BindFailed });
            break;
        }
        case 3:
        case 4:
        case 5: {
            Watchdog::Call mark(actor.slot, "DatagramLink::Send (from its callback)");
            check("DatagramLink::Send", Net::DatagramLink::Send(link, world.doomedAddress, "echo", 4),
                { Net::ErrorCode::NotStarted });
            break;
        }
        default: {
            Watchdog::Call mark(actor.slot, "DatagramLink::Recv (from its callback)");
            check("DatagramLink::Recv", Net::DatagramLink::Recv(link, 512), { Net::ErrorCode::NotStarted });
            break;
        }
        }
    }
    if (actor.random() % 8 == 0 && !world.doomedDestroyed.exchange(true)) {
        Watchdog::Call mark(actor.slot, "DatagramLink::DestroyHandle (from its callback)");
        Net::DatagramLink::DestroyHandle(link);
        world.destroyedByOwnCallback.fetch_add(1);
        // The handle is not used after this.
    }
}

// The filter of the acceptor's links: each hook makes its calls and passes the event on.

void HookOpened(Filter::_Handle* next, Link::_Handle* link, void* data)
{
    World& world = *static_cast<World*>(data);
    world.callbacks.fetch_add(1, std::memory_order_relaxed);
    auto* state = new LinkState(true);
    state->hookOpened.store(1);
    AttachState(world, link, state);
    Act(world, link, FilterHook);
    Filter::DoOnLinkOpened(next, link);
}

void HookReceived(Filter::_Handle* next, Link::_Handle* link, SmartHeap::_Block* block, unsigned int size, void* data)
{
    World& world = *static_cast<World*>(data);
    world.callbacks.fetch_add(1, std::memory_order_relaxed);
    LinkState* state = StateOf(link);
    if (state == nullptr || state->hookOpened.load() != 1 || state->hookClosed.load() != 0)
        world.Finding(world.doubleCallbacks, "a received hook outside the opened and closed hooks");
    Act(world, link, FilterHook);
    Filter::DoOnReceived(next, link, block, size);
}

void HookSend(Filter::_Handle* previous, Link::_Handle* link, SmartHeap::_Block* block, unsigned int size, void* data)
{
    World& world = *static_cast<World*>(data);
    world.callbacks.fetch_add(1, std::memory_order_relaxed);
    LinkState* state = StateOf(link);
    if (state == nullptr || state->hookClosed.load() != 0)
        world.Finding(world.doubleCallbacks, "a send hook after the closed hook");
    Act(world, link, FilterHook);
    Filter::DoOnSend(previous, link, block, size);
}

void HookClosed(Filter::_Handle* previous, Link::_Handle* link, void* data)
{
    World& world = *static_cast<World*>(data);
    world.callbacks.fetch_add(1, std::memory_order_relaxed);
    LinkState* state = StateOf(link);
    if (state == nullptr || state->hookClosed.fetch_add(1) != 0 || state->closed.load() != 1)
        world.Finding(world.doubleCallbacks, "a second closed hook, or one before OnClosed");
    Act(world, link, FilterHook);
    Filter::DoOnLinkClosed(previous, link);
}

unsigned int ChooseSeed()
{
    if (const char* text = std::getenv("HALVRIN_RACE_SEED"))
        return static_cast<unsigned int>(std::strtoul(text, nullptr, 10));
    return std::random_device {}();
}

// Gives back a held link's reference, which may be its last: the link is then
// destroyed here, on the test thread.
void DropHeld(World& world, std::mt19937& random, Watchdog::Slot& slot)
{
    Link::_Handle* link = nullptr;
    {
        std::lock_guard<std::mutex> guard(world.heldMutex);
        if (world.held.empty())
            return;
        const std::size_t index = random() % world.held.size();
        link = world.held[index].link;
        world.held[index] = world.held.back();
        world.held.pop_back();
    }
    Watchdog::Call mark(slot, "Link::Release (a held link)");
    Link::Release(link);
}

// One test thread: `iterations` calls of any kind, then calls on held links only
// (the owners are being destroyed) until `stop`.
void Drive(
    World& world, int index, unsigned int round, long long iterations, Signal& running, const std::atomic<bool>& stop)
{
    static const char* const names[TestThreads]
        = { "test thread 1", "test thread 2", "test thread 3", "test thread 4" };
    Watchdog::Slot& slot = world.watchdog->SlotOfThisThread(names[index]);
    std::mt19937 random(world.seed + round * 131u + static_cast<unsigned int>(index));
    Actor actor { world, random, slot };
    const CallKind& connect = CallNamed("Connector::Connect");

    for (long long i = 0; i < iterations; ++i) {
        if (world.live.load() < TargetLinks && random() % 4 == 0) {
            MakeCall(actor, connect, nullptr);
        } else {
            Link::_Handle* link = world.Borrow(random);
            MakeCall(actor, ChooseCall(random, TestThread, link != nullptr), link);
            if (link != nullptr)
                Link::Release(link);
        }
        if (random() % 64 == 0)
            DropHeld(world, random, slot);
        world.iterations.fetch_add(1, std::memory_order_relaxed);
    }
    running.Notify();

    // Only link calls now: the owners may be going at any moment.
    while (!stop.load()) {
        Link::_Handle* link = world.Borrow(random);
        if (link == nullptr) {
            std::this_thread::yield();
            continue;
        }
        const CallKind* kind = &ChooseCall(random, TestThread, true);
        while (!kind->needsLink)
            kind = &ChooseCall(random, TestThread, true);
        MakeCall(actor, *kind, link);
        Link::Release(link);
        if (random() % 16 == 0)
            DropHeld(world, random, slot);
    }
}

TEST(ReentrantCalls, CallsFromEveryCallbackAndSeveralThreadsNeitherDeadlockNorMisbehave)
{
    const long long totalIterations = Reliability::Count(40000LL, 1000000LL);
    const unsigned int rounds = Reliability::Count(4u, 20u);
    Watchdog watchdog("races");
    Watchdog::Slot& mainSlot = watchdog.SlotOfThisThread("main thread");

    World world;
    world.seed = ChooseSeed();
    world.watchdog = &watchdog;
    world.generation = static_cast<long long>(world.seed) * 1000 + 1;
    world.port = FreeLoopbackPort();
    world.datagramPort = FreeLoopbackPort(true);
    std::printf("[race seed] HALVRIN_RACE_SEED=%u (port %u)\n", world.seed, world.port);
    RecordProperty("seed", std::to_string(world.seed));
    ASSERT_NE(world.port, 0);

    world.pool = ThreadPool::CreateHandle(PoolThreads);
    ASSERT_NE(world.pool, nullptr);
    world.relay = Filter::CreateHandle();
    Filter::LinkCallback opened = &HookOpened;
    Filter::LinkCallback closed = &HookClosed;
    Filter::DataCallback received = &HookReceived;
    Filter::DataCallback send = &HookSend;
    ASSERT_TRUE(Filter::SetOnLinkOpened(world.relay, opened, &world));
    ASSERT_TRUE(Filter::SetOnLinkClosed(world.relay, closed, &world));
    ASSERT_TRUE(Filter::SetOnReceived(world.relay, received, &world));
    ASSERT_TRUE(Filter::SetOnSend(world.relay, send, &world));
    world.chain = FilterChain::CreateHandle();
    ASSERT_TRUE(FilterChain::Add(world.chain, "relay", world.relay));
    world.datagram = Net::DatagramLink::CreateHandle(world.pool);
    ASSERT_NE(world.datagram, nullptr);
    Net::DatagramLink::ReceivedCallback onDatagram = &OnDatagram;
    ASSERT_TRUE(Net::DatagramLink::SetOnReceived(world.datagram, onDatagram, &world));
    ASSERT_TRUE(Net::DatagramLink::Start(world.datagram, world.datagramPort)) << "port " << world.datagramPort;
    world.datagramSelf = Net::Endpoint::CreateHandle("127.0.0.1", world.datagramPort, Net::IP::Version::IPv4);
    world.doomedPort = FreeLoopbackPort(true);
    world.doomedAddress = Net::Endpoint::CreateHandle("127.0.0.1", world.doomedPort, Net::IP::Version::IPv4);
    for (int i = 0; i < 4; ++i)
        ASSERT_TRUE(Net::DatagramLink::Recv(world.datagram, 2048));

    for (unsigned int round = 0; round < rounds; ++round) {
        world.acceptor = Acceptor::CreateHandle(world.pool, world.chain);
        world.connector = Connector::CreateHandle(world.pool, nullptr);
        ASSERT_NE(world.acceptor, nullptr);
        ASSERT_NE(world.connector, nullptr);
        void (*accepted)(Acceptor::_Handle*, Link::_Handle*, void*) = &OnAccepted;
        void (*acceptorReceived)(Acceptor::_Handle*, Link::_Handle*, void*) = &OnAcceptorReceived;
        void (*acceptorClosed)(Acceptor::_Handle*, Link::_Handle*, void*) = &OnAcceptorClosed;
        void (*connected)(Connector::_Handle*, Link::_Handle*, void*) = &OnConnected;
        void (*connectorReceived)(Connector::_Handle*, Link::_Handle*, void*) = &OnConnectorReceived;
        void (*disconnected)(Connector::_Handle*, Link::_Handle*, void*) = &OnDisconnected;
        Acceptor::SetOnAccepted(world.acceptor, accepted, &world);
        Acceptor::SetOnReceived(world.acceptor, acceptorReceived, &world);
        Acceptor::SetOnClosed(world.acceptor, acceptorClosed, &world);
        Connector::SetOnConnected(world.connector, connected, &world);
        Connector::SetOnReceived(world.connector, connectorReceived, &world);
        Connector::SetOnDisconnected(world.connector, disconnected, &world);
        {
            Net::DatagramLink::_Handle* doomed = Net::DatagramLink::CreateHandle(world.pool);
            ASSERT_NE(doomed, nullptr);
            Net::DatagramLink::ReceivedCallback onDoomed = &OnDoomedDatagram;
            Net::DatagramLink::SetOnReceived(doomed, onDoomed, &world);
            world.doomedDestroyed = false;
            ASSERT_TRUE(Net::DatagramLink::Start(doomed, world.doomedPort)) << "port " << world.doomedPort;
            for (int i = 0; i < 8; ++i)
                ASSERT_TRUE(Net::DatagramLink::Recv(doomed, 512));
            world.doomed = doomed;
        }
        ASSERT_TRUE(Acceptor::AddBinding(world.acceptor, "127.0.0.1", world.port, true));
        ASSERT_TRUE(Acceptor::Start(world.acceptor)) << "port " << world.port;

        Signal running;
        std::atomic<bool> stop { false };
        std::vector<std::thread> threads;
        for (int t = 0; t < TestThreads; ++t)
            threads.emplace_back(Drive, std::ref(world), t, round, totalIterations / rounds / TestThreads,
                std::ref(running), std::cref(stop));
        // The watchdog ends the process should a call never return; this only waits.
        while (!running.WaitFor(TestThreads)) { }

        {
            Watchdog::Call mark(mainSlot, "Acceptor::DestroyHandle");
            Acceptor::DestroyHandle(world.acceptor);
        }
        {
            Watchdog::Call mark(mainSlot, "Connector::DestroyHandle");
            Connector::DestroyHandle(world.connector);
        }
        if (!world.doomedDestroyed.exchange(true)) {
            // None of its callbacks destroyed it: this thread does, while they may run.
            Watchdog::Call mark(mainSlot, "DatagramLink::DestroyHandle (the round's link)");
            Net::DatagramLink::DestroyHandle(world.doomed.load());
        }
        stop = true;
        for (std::thread& thread : threads)
            thread.join();
        world.acceptor = nullptr;
        world.connector = nullptr;
        EXPECT_EQ(world.live.load(), 0) << "links reported opened but never closed";

        Watchdog::Call mark(mainSlot, "Link::Release (the last held links)");
        std::vector<HeldLink> held;
        {
            std::lock_guard<std::mutex> guard(world.heldMutex);
            held.swap(world.held);
        }
        for (const HeldLink& entry : held)
            Link::Release(entry.link);
        // The last records of closed links may still be finishing on the pool.
        EXPECT_TRUE(Eventually([&] { return world.statesReleased.load() == world.statesMade.load(); }))
            << world.statesMade.load() - world.statesReleased.load() << " links were never destroyed";
    }

    {
        // Its callbacks may still be running, and starting it again (refused now).
        Watchdog::Call mark(mainSlot, "DatagramLink::DestroyHandle");
        Net::DatagramLink::DestroyHandle(world.datagram);
    }
    Net::Endpoint::DestroyHandle(world.datagramSelf);
    // Callbacks of a link destroyed from its own callback may still be running until
    // the pool is gone; the address they use goes after it.
    ThreadPool::DestroyHandle(world.pool);
    FilterChain::DestroyHandle(world.chain);
    Filter::DestroyHandle(world.relay);
    Net::Endpoint::DestroyHandle(world.doomedAddress);

    Reliability::Figure("reentrant calls",
        { { "seed", world.seed }, { "iterations", world.iterations.load() }, { "calls", world.calls.load() },
            { "callbacks", world.callbacks.load() }, { "links", world.linksOpened.load() },
            { "datagrams", world.datagramsReceived.load() },
            { "destroyed_by_own_callback", world.destroyedByOwnCallback.load() },
            { "wrong_results", world.wrongResults.load() }, { "double_callbacks", world.doubleCallbacks.load() },
            { "deadlocks", watchdog.Deadlocks() } });
    std::string findings;
    for (const std::string& finding : world.findings)
        findings += "\n  " + finding;
    EXPECT_EQ(world.wrongResults.load(), 0) << findings;
    EXPECT_EQ(world.doubleCallbacks.load(), 0) << findings;
    EXPECT_EQ(world.linksOpened.load(), world.linksClosed.load());
    EXPECT_EQ(world.statesMade.load(), world.statesReleased.load());
    EXPECT_LE(world.attributeReleases.load(), world.attributeAddsWithRelease.load());
    EXPECT_GT(world.linksOpened.load(), 0) << "no link was ever opened";
}

} // namespace
} // namespace Halvrin::Testing::Races
