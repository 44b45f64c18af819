// What a filter chain costs a TCP echo server built on the library.
//
// An Acceptor echoes every byte it receives; its links pass a chain of 0 (no chain at
// all), 1 or 4 pass-through filters, whose hooks only hand each event to their
// neighbour. A Connector on a pool of its own, with no chain, drives it. Workloads,
// every message 64 bytes and every echoed byte checked against what was sent:
//  - ping-pong: one link, one message in flight; round trips per second;
//  - pipelined: --links links (100), each keeping --depth messages (4) in flight;
//    messages per second.
// The chain lengths take turns, --rounds times (3), so that a drift of the machine
// meets all of them alike; each row gives the median of its rounds and its ratio to the
// median without a chain. The goal: one pass-through filter costs under 10%.
//
// Every wait has a limit and a watchdog ends a run that hangs; the exit status is
// non-zero when an echo was wrong or missing.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "Network/Acceptor.h"
#include "Network/Connector.h"
#include "Network/Filter.h"
#include "Network/FilterChain.h"
#include "Network/Link.h"
#include "System/SmartHeap.h"
#include "System/Stream.h"
#include "System/ThreadPool.h"

namespace {

namespace Net = ::Halvrin::Network;
namespace Pool = ::Halvrin::System::Threading::ThreadPool;
namespace Stream = ::Halvrin::System::Stream;
using Block = ::Halvrin::System::SmartHeap::_Block;
using Clock = std::chrono::steady_clock;

constexpr unsigned int MessageSize = 64;
constexpr unsigned int RecvSize = 4096;
constexpr const char* Loopback = "127.0.0.1";
constexpr unsigned int ChainLengths[] = { 0, 1, 4 };

struct Options {
    double seconds = 2.0; // each measurement
    unsigned int threads = 4; // workers of each pool
    unsigned int links = 100;
    unsigned int depth = 4;
    unsigned int rounds = 3;
};

bool ParseOptions(int argc, char** argv, Options& options)
{
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        const double value = std::atof(argv[i + 1]);
        if (name == "--seconds")
            options.seconds = value;
        else if (name == "--threads")
            options.threads = static_cast<unsigned int>(value);
        else if (name == "--links")
            options.links = static_cast<unsigned int>(value);
        else if (name == "--depth")
            options.depth = static_cast<unsigned int>(value);
        else if (name == "--rounds")
            options.rounds = static_cast<unsigned int>(value);
        else
            return false;
    }
    return argc % 2 == 1 && options.seconds >= 0.2 && options.threads > 0 && options.links > 0 && options.depth > 0
        && options.rounds > 0;
}

// Ends the process when a phase overruns its limit: a broken chain shows as a message
// and a failed exit, never as a bench that hangs.
class Watchdog {
public:
    Watchdog()
        : thread_([this] { Run(); })
    { }
    ~Watchdog()
    {
        {
            std::lock_guard guard(mutex_);
            stop_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }
    void Arm(const char* phase, double seconds)
    {
        std::lock_guard guard(mutex_);
        phase_ = phase;
        deadline_ = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    }

private:
    void Run()
    {
        std::unique_lock guard(mutex_);
        while (!stop_) {
            changed_.wait_for(guard, std::chrono::milliseconds(100));
            if (phase_ != nullptr && Clock::now() > deadline_) {
                std::fprintf(stderr, "watchdog: \"%s\" did not finish in time\n", phase_);
                std::fflush(stderr);
                _exit(3);
            }
        }
    }
    std::mutex mutex_;
    std::condition_variable changed_;
    const char* phase_ = nullptr;
    Clock::time_point deadline_ {};
    bool stop_ = false;
    std::thread thread_;
};

// ---------------------------------------------------------------------------------------
// The pass-through filter and the server

void PassOpened(Net::Filter::_Handle* next, Net::Link::_Handle* link, void*)
{
    Net::Filter::DoOnLinkOpened(next, link);
}
void PassClosed(Net::Filter::_Handle* prev, Net::Link::_Handle* link, void*)
{
    Net::Filter::DoOnLinkClosed(prev, link);
}
void PassSend(Net::Filter::_Handle* prev, Net::Link::_Handle* link, Block* block, unsigned int size, void*)
{
    Net::Filter::DoOnSend(prev, link, block, size);
}
void PassReceived(Net::Filter::_Handle* next, Net::Link::_Handle* link, Block* block, unsigned int size, void*)
{
    Net::Filter::DoOnReceived(next, link, block, size);
}

// A chain of `length` pass-through filters; with a length of 0 no chain at all.
class PassThroughChain {
public:
    explicit PassThroughChain(unsigned int length)
    {
        if (length == 0)
            return;
        chain_ = Net::FilterChain::CreateHandle();
        for (unsigned int i = 0; i < length; ++i) {
            Net::Filter::_Handle* filter = Net::Filter::CreateHandle();
            Net::Filter::SetOnLinkOpened(filter, &PassOpened, nullptr);
            Net::Filter::SetOnLinkClosed(filter, &PassClosed, nullptr);
            Net::Filter::SetOnSend(filter, &PassSend, nullptr);
            Net::Filter::SetOnReceived(filter, &PassReceived, nullptr);
            Net::FilterChain::Add(chain_, std::to_string(i).c_str(), filter);
            filters_.push_back(filter);
        }
    }
    ~PassThroughChain()
    {
        Net::FilterChain::DestroyHandle(chain_);
        for (Net::Filter::_Handle* filter : filters_)
            Net::Filter::DestroyHandle(filter);
    }
    PassThroughChain(const PassThroughChain&) = delete;
    PassThroughChain& operator=(const PassThroughChain&) = delete;
    Net::FilterChain::_Handle* Handle() const { return chain_; }

private:
    Net::FilterChain::_Handle* chain_ = nullptr;
    std::vector<Net::Filter::_Handle*> filters_;
};

unsigned int TakeReadStream(Net::Link::_Handle* link, std::vector<std::uint8_t>& into)
{
    Stream::_Handle* stream = Net::Link::LockReadStream(link);
    const std::size_t had = into.size();
    into.resize(had + Stream::GetSize(stream));
    const unsigned int taken = Stream::Read(stream, into.data() + had, static_cast<unsigned int>(into.size() - had));
    Net::Link::UnlockReadStream(link);
    return taken;
}

void ServerAccepted(Net::Acceptor::_Handle*, Net::Link::_Handle* link, void*)
{
    Net::Link::Recv(link, RecvSize);
}
void ServerReceived(Net::Acceptor::_Handle*, Net::Link::_Handle* link, void*)
{
    thread_local std::vector<std::uint8_t> bytes;
    bytes.clear();
    if (TakeReadStream(link, bytes) > 0)
        Net::Link::Send(link, bytes.data(), static_cast<unsigned int>(bytes.size()));
    Net::Link::Recv(link, RecvSize);
}
void ServerClosed(Net::Acceptor::_Handle*, Net::Link::_Handle*, void*) { }

// An acceptor on a port that was free a moment ago, tried again should another
// program take the port in between.
Net::Acceptor::_Handle* StartServer(Pool::_Handle* pool, Net::FilterChain::_Handle* chain, unsigned short& port)
{
    Net::Acceptor::_Handle* acceptor = Net::Acceptor::CreateHandle(pool, chain);
    Net::Acceptor::SetOnAccepted(acceptor, &ServerAccepted, nullptr);
    Net::Acceptor::SetOnReceived(acceptor, &ServerReceived, nullptr);
    Net::Acceptor::SetOnClosed(acceptor, &ServerClosed, nullptr);
    for (int attempt = 0; attempt < 20; ++attempt) {
        const int probe = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address);
        getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
        close(probe);
        port = ntohs(address.sin_port);
        if (Net::Acceptor::AddBinding(acceptor, Loopback, port, false) && Net::Acceptor::Start(acceptor))
            return acceptor;
        Net::Acceptor::RemoveBinding(acceptor, Loopback, port);
    }
    Net::Acceptor::DestroyHandle(acceptor);
    return nullptr;
}

// ---------------------------------------------------------------------------------------
// The client: every link keeps `depth` messages in flight and sends the next one as each
// echo comes back whole.

void FillMessage(std::uint8_t* out, std::uint32_t link, std::uint64_t sequence)
{
    std::memcpy(out, &link, sizeof link);
    std::memcpy(out + 4, &sequence, sizeof sequence);
    for (unsigned int i = 12; i < MessageSize; ++i)
        out[i] = static_cast<std::uint8_t>(sequence * 131 + link * 31 + i * 7);
}

struct ClientLink {
    std::uint32_t index = 0;
    Net::Link::_Handle* link = nullptr; // the client's reference
    std::uint64_t sent = 0; // guarded by the link's own lock: only its callbacks send
    std::uint64_t echoed = 0;
    std::vector<std::uint8_t> pending; // bytes of an echo not yet whole
    std::atomic<std::uint64_t> echoes { 0 };
    std::atomic<bool> drained { false };
};

struct Client {
    unsigned int depth = 1;
    std::atomic<bool> stopping { false };
    std::atomic<std::uint64_t> mismatches { 0 };
    std::mutex mutex;
    std::condition_variable changed;
    unsigned int connected = 0;
    unsigned int drained = 0;
    unsigned int closed = 0;
};

void SendNext(ClientLink& state)
{
    std::uint8_t message[MessageSize];
    FillMessage(message, state.index, state.sent++);
    Net::Link::Send(state.link, message, MessageSize);
}

void ClientConnectedEx(Net::Connector::_Handle*, Net::Link::_Handle* link, void* data, void* context)
{
    auto* client = static_cast<Client*>(data);
    auto* state = static_cast<ClientLink*>(context);
    Net::Link::AddRef(link);
    Net::Link::SetData(link, state);
    state->link = link;
    Net::Link::Recv(link, RecvSize);
    for (unsigned int i = 0; i < client->depth; ++i)
        SendNext(*state);
    std::lock_guard guard(client->mutex);
    ++client->connected;
    client->changed.notify_all();
}

void ClientReceived(Net::Connector::_Handle*, Net::Link::_Handle* link, void* data)
{
    auto* client = static_cast<Client*>(data);
    auto* state = static_cast<ClientLink*>(Net::Link::GetData(link));
    TakeReadStream(link, state->pending);
    std::size_t offset = 0;
    std::uint8_t expected[MessageSize];
    for (; state->pending.size() - offset >= MessageSize; offset += MessageSize) {
        FillMessage(expected, state->index, state->echoed++);
        if (std::memcmp(expected, state->pending.data() + offset, MessageSize) != 0)
            client->mismatches.fetch_add(1, std::memory_order_relaxed);
        state->echoes.fetch_add(1, std::memory_order_relaxed);
        if (!client->stopping.load(std::memory_order_relaxed))
            SendNext(*state);
    }
    state->pending.erase(state->pending.begin(), state->pending.begin() + static_cast<std::ptrdiff_t>(offset));
    Net::Link::Recv(link, RecvSize);
    if (client->stopping.load() && state->echoed == state->sent && !state->drained.exchange(true)) {
        std::lock_guard guard(client->mutex);
        ++client->drained;
        client->changed.notify_all();
    }
}

void ClientDisconnected(Net::Connector::_Handle*, Net::Link::_Handle*, void* data)
{
    auto* client = static_cast<Client*>(data);
    std::lock_guard guard(client->mutex);
    ++client->closed;
    client->changed.notify_all();
}

template <class Condition> bool WaitFor(Client& client, double seconds, Condition condition)
{
    std::unique_lock guard(client.mutex);
    return client.changed.wait_for(guard, std::chrono::duration<double>(seconds), condition);
}

std::uint64_t TotalEchoes(const std::vector<std::unique_ptr<ClientLink>>& links)
{
    std::uint64_t total = 0;
    for (const auto& link : links)
        total += link->echoes.load(std::memory_order_relaxed);
    return total;
}

// One measurement: messages (round trips) per second over `links` links keeping `depth`
// messages each in flight, through a server chain of `chainLength` filters. Negative
// when an echo was wrong or missing.
double Measure(Pool::_Handle* serverPool, Pool::_Handle* clientPool, unsigned int chainLength, unsigned int links,
    unsigned int depth, double seconds, Watchdog& watchdog)
{
    watchdog.Arm("setting up", 30);
    PassThroughChain chain(chainLength);
    unsigned short port = 0;
    Net::Acceptor::_Handle* acceptor = StartServer(serverPool, chain.Handle(), port);
    if (acceptor == nullptr) {
        std::fprintf(stderr, "the server could not start\n");
        return -1;
    }
    Client client;
    client.depth = depth;
    Net::Connector::_Handle* connector = Net::Connector::CreateHandle(clientPool, nullptr);
    Net::Connector::SetOnConnectedEx(connector, &ClientConnectedEx, &client);
    Net::Connector::SetOnReceived(connector, &ClientReceived, &client);
    Net::Connector::SetOnDisconnected(connector, &ClientDisconnected, &client);

    std::vector<std::unique_ptr<ClientLink>> states;
    bool ok = true;
    for (unsigned int i = 0; i < links && ok; ++i) {
        states.push_back(std::make_unique<ClientLink>());
        states.back()->index = i;
        ok = Net::Connector::ConnectEx(connector, Loopback, port, 5000, states.back().get());
    }
    ok = ok && WaitFor(client, 20, [&] { return client.connected == links; });

    // A warm-up, then the count over the measured time.
    watchdog.Arm("measuring", seconds + 30);
    std::this_thread::sleep_for(std::chrono::duration<double>(std::min(0.5, seconds / 4)));
    const std::uint64_t startCount = TotalEchoes(states);
    const auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const std::uint64_t endCount = TotalEchoes(states);
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();

    // Every message still in flight must come back before the links close.
    watchdog.Arm("draining and closing", 30);
    client.stopping.store(true);
    for (const auto& state : states) {
        // A link with nothing in flight when it sees the switch gets no callback that
        // would count it: it is counted here, under the link's lock, which its callbacks
        // hold too, so one of the two sees it drained.
        Net::Link::LockReadStream(state->link);
        if (state->echoed == state->sent && !state->drained.exchange(true)) {
            std::lock_guard guard(client.mutex);
            ++client.drained;
        }
        Net::Link::UnlockReadStream(state->link);
    }
    ok = WaitFor(client, 20, [&] { return client.drained == links; }) && ok;
    if (!ok)
        std::fprintf(stderr, "%u of %u links still had echoes missing\n", links - client.drained, links);
    for (const auto& state : states)
        Net::Link::Close(state->link);
    ok = WaitFor(client, 20, [&] { return client.closed == links; }) && ok;
    for (const auto& state : states)
        Net::Link::Release(state->link);
    Net::Connector::DestroyHandle(connector);
    Net::Acceptor::DestroyHandle(acceptor);
    watchdog.Arm("between measurements", 60);

    if (client.mismatches.load() != 0) {
        std::fprintf(stderr, "%llu echoes differed from what was sent\n",
            static_cast<unsigned long long>(client.mismatches.load()));
        ok = false;
    }
    return ok ? static_cast<double>(endCount - startCount) / elapsed : -1;
}

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
    Options options;
    if (!ParseOptions(argc, argv, options)) {
        std::fprintf(stderr,
            "usage: %s [--seconds N] [--threads N] [--links N] [--depth N] [--rounds N]\n"
            "  --seconds: length of each measurement (2); --threads: workers of each pool (4);\n"
            "  --links and --depth: links and messages in flight of the pipelined run (100, 4);\n"
            "  --rounds: turns of every chain length (3)\n",
            argv[0]);
        return 2;
    }
    Watchdog watchdog;
    Pool::_Handle* serverPool = Pool::CreateHandle(options.threads);
    Pool::_Handle* clientPool = Pool::CreateHandle(options.threads);
    if (serverPool == nullptr || clientPool == nullptr) {
        std::fprintf(stderr, "the thread pools could not be made\n");
        return 1;
    }

    struct Workload {
        const char* name;
        const char* unit;
        unsigned int links;
        unsigned int depth;
    } const workloads[] = {
        { "ping-pong, 1 link, 64 B", "round trips/s", 1, 1 },
        { "pipelined, many links, 64 B", "messages/s", options.links, options.depth },
    };
    std::printf("Echo through a server chain of pass-through filters: %u rounds of %.1f s per row, median shown\n",
        options.rounds, options.seconds);
    std::printf("(%u links, %u in flight each, in the pipelined run; %u workers per pool)\n\n", options.links,
        options.depth, options.threads);

    bool ok = true;
    for (const Workload& workload : workloads) {
        constexpr std::size_t lengths = sizeof(ChainLengths) / sizeof(ChainLengths[0]);
        std::vector<double> rates[lengths];
        for (unsigned int round = 0; round < options.rounds && ok; ++round) {
            for (std::size_t i = 0; i < lengths && ok; ++i) {
                const double rate = Measure(
                    serverPool, clientPool, ChainLengths[i], workload.links, workload.depth, options.seconds, watchdog);
                ok = rate >= 0;
                rates[i].push_back(rate);
            }
        }
        if (!ok)
            break;
        std::printf("%s\n", workload.name);
        const double base = Median(rates[0]);
        for (std::size_t i = 0; i < lengths; ++i) {
            const double rate = Median(rates[i]);
            std::printf("  %u filter%s %12.0f %s   ratio %.3f (cost %+.1f%%)\n", ChainLengths[i],
                ChainLengths[i] == 1 ? ": " : "s:", rate, workload.unit, rate / base, (1 - rate / base) * 100);
        }
        std::printf("\n");
    }

    Pool::DestroyHandle(clientPool);
    Pool::DestroyHandle(serverPool);
    if (!ok) {
        std::fprintf(stderr, "the run failed\n");
        return 1;
    }
    return 0;
}
