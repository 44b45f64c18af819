// How fast the pool and its completion engine are, against what the machine can do.
//
//  1. Work items per second through QueueWorkItem, on pools of 1, 2 and one thread per
//     processor: first queued by producer threads outside the pool, then as chains in
//     which each item queues the next from its pool thread.
//  2. One-byte ping-pong over loopback TCP through the engine: both sockets bound to a
//     pool, every byte a WSASend, every arrival a WSARecv completion.
//  3. The same ping-pong over plain blocking sockets on two threads, the floor that a
//     completion engine on this machine is measured against.
//
// Prints the figures and the ratios, and each figure once more on a FIGURE line for
// scripts/bench; the figures of one run are compared with each other only. Every wait
// has a limit and a watchdog ends a run that hangs anyway, so a broken engine shows up
// as a message and a failed exit, never as a stuck bench.
//
// Options: --seconds N (ping-pong duration, default 2), --quick (fewer items, shorter
// ping-pong), --pool-threads N (threads of the ping-pong pool, default 2), --only work
// or --only pingpong (one half, for a profiler).

// The floor talks to the kernel directly, so the Linux socket headers are here too and
// the socket layer's names are taken from its Values namespace.
#define HALVRIN_SOCKETS_NO_NAMES
#include "Platform/Sockets.h"
#include "System/ThreadPool.h"
#include "Watchdog.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

namespace Sockets = ::Halvrin::Platform::Sockets;
namespace SocketValues = ::Halvrin::Platform::Sockets::Values;
namespace ThreadPool = ::Halvrin::System::Threading::ThreadPool;
using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------------------------------
// Options and small helpers

struct Options {
    double seconds = 2.0;
    double warmUpSeconds = 0.25;
    unsigned int pingPongThreads = 2;
    std::uint64_t workItems = 2'000'000; // per measurement, over all producers or chains
    bool work = true;
    bool pingPong = true;
    int repetitions = 3; // of each work-item measurement; the median is shown
};

std::optional<Options> ParseOptions(int argc, char** argv)
{
    Options options;
    bool secondsGiven = false;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--quick") {
            options.workItems = 200'000;
            options.repetitions = 1;
            if (!secondsGiven)
                options.seconds = 0.5;
            options.warmUpSeconds = 0.1;
        } else if (argument == "--seconds" && i + 1 < argc) {
            options.seconds = std::atof(argv[++i]);
            secondsGiven = true;
            if (options.seconds <= 0.0 || options.seconds > 600.0)
                return std::nullopt;
        } else if (argument == "--only" && i + 1 < argc) {
            const std::string part = argv[++i];
            if (part != "work" && part != "pingpong")
                return std::nullopt;
            options.work = part == "work";
            options.pingPong = part == "pingpong";
        } else if (argument == "--pool-threads" && i + 1 < argc) {
            const int threads = std::atoi(argv[++i]);
            if (threads < 1 || threads > 1024)
                return std::nullopt;
            options.pingPongThreads = static_cast<unsigned int>(threads);
        } else {
            return std::nullopt;
        }
    }
    return options;
}

double SecondsBetween(Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration<double>(to - from).count();
}

double Median(std::vector<double> values)
{
    if (values.empty())
        return 0.0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// A one-shot flag that a pool thread raises and the main thread waits for, with a limit.
class Completion {
public:
    void Raise()
    {
        std::lock_guard<std::mutex> guard(lock_);
        raised_ = true;
        changed_.notify_all();
    }

    bool WaitFor(std::chrono::milliseconds limit)
    {
        std::unique_lock<std::mutex> guard(lock_);
        return changed_.wait_for(guard, limit, [this] { return raised_; });
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    bool raised_ = false;
};

// Destroys a pool on scope exit, before the records its callbacks use go away.
struct PoolDeleter {
    void operator()(ThreadPool::_Handle* pool) const { ThreadPool::DestroyHandle(pool); }
};
using PoolPtr = std::unique_ptr<ThreadPool::_Handle, PoolDeleter>;

// ---------------------------------------------------------------------------------------
// 1. Work items

// What one producer (or one chain) counts down. Each on its own cache line, so that the
// count itself is not what the measurement contends on.
struct alignas(64) Countdown {
    std::atomic<std::uint64_t> remaining { 0 };
    struct WorkRun* run = nullptr;
    ThreadPool::_Handle* pool = nullptr;
};

// One measurement: its countdowns, the number of them still running, and when the last
// item ran.
struct WorkRun {
    std::vector<Countdown> countdowns;
    std::atomic<std::size_t> unfinished { 0 };
    std::atomic<std::uint64_t> refused { 0 };
    Clock::time_point end {};
    Completion done;

    explicit WorkRun(std::size_t count)
        : countdowns(count)
        , unfinished(count)
    { }

    // Called once per countdown, by whichever thread took it to zero.
    void CountdownFinished()
    {
        if (unfinished.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            end = Clock::now();
            done.Raise();
        }
    }
};

// Takes `items` items off a countdown: the item ran, or it was refused and never will.
void CountDown(Countdown& countdown, std::uint64_t items)
{
    if (countdown.remaining.fetch_sub(items, std::memory_order_acq_rel) == items)
        countdown.run->CountdownFinished();
}

void RunTrivialItem(unsigned int, unsigned int, void* context)
{
    CountDown(*static_cast<Countdown*>(context), 1);
}

void RunChainedItem(unsigned int, unsigned int, void* context)
{
    auto& countdown = *static_cast<Countdown*>(context);
    // The chain is one item at a time, so only this item can take the count to zero.
    if (countdown.remaining.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        countdown.run->CountdownFinished();
        return;
    }
    if (!ThreadPool::QueueWorkItem(countdown.pool, RunChainedItem, 0, 0, &countdown)) {
        countdown.run->refused.fetch_add(1, std::memory_order_relaxed);
        CountDown(countdown, countdown.remaining.load(std::memory_order_acquire));
    }
}

struct WorkResult {
    double itemsPerSecond = 0.0;
    bool ok = false;
};

std::chrono::milliseconds WorkItemLimit(std::uint64_t items)
{
    // Generous: ten thousand items a second at the least.
    return std::chrono::milliseconds(5'000 + items / 10);
}

// `producers` threads outside the pool each queue items / producers items, released at
// once; timed from their release to the last item's run.
WorkResult MeasureQueuedFromOutside(unsigned int poolThreads, unsigned int producers, std::uint64_t items)
{
    PoolPtr pool(ThreadPool::CreateHandle(poolThreads));
    if (!pool)
        return {};
    auto run = std::make_unique<WorkRun>(producers);
    const std::uint64_t batch = items / producers;
    for (Countdown& countdown : run->countdowns) {
        countdown.remaining = batch;
        countdown.run = run.get();
        countdown.pool = pool.get();
    }

    std::atomic<bool> go { false };
    std::atomic<unsigned int> ready { 0 };
    std::vector<std::thread> threads;
    threads.reserve(producers);
    for (unsigned int p = 0; p < producers; ++p) {
        threads.emplace_back([&, p] {
            Countdown& countdown = run->countdowns[p];
            ready.fetch_add(1);
            while (!go.load(std::memory_order_acquire))
                std::this_thread::yield();
            for (std::uint64_t i = 0; i < batch; ++i) {
                if (!ThreadPool::QueueWorkItem(pool.get(), RunTrivialItem, 0, 0, &countdown)) {
                    run->refused.fetch_add(1, std::memory_order_relaxed);
                    CountDown(countdown, 1);
                }
            }
        });
    }
    while (ready.load() != producers)
        std::this_thread::yield();
    const Clock::time_point start = Clock::now();
    go.store(true, std::memory_order_release);
    for (std::thread& thread : threads)
        thread.join();

    const bool finished = run->done.WaitFor(WorkItemLimit(items));
    WorkResult result;
    if (finished && run->refused.load() == 0) {
        result.itemsPerSecond = static_cast<double>(batch * producers) / SecondsBetween(start, run->end);
        result.ok = true;
    } else if (!finished) {
        std::fprintf(
            stderr, "  queued from outside, pool of %u: items still missing after the time limit\n", poolThreads);
    } else {
        std::fprintf(stderr, "  queued from outside, pool of %u: %llu items refused\n", poolThreads,
            static_cast<unsigned long long>(run->refused.load()));
    }
    // The pool goes first: what is still queued runs while the countdowns exist.
    pool.reset();
    return result;
}

// One chain per pool thread; each item queues the next from its pool thread.
WorkResult MeasureChains(unsigned int poolThreads, std::uint64_t items)
{
    PoolPtr pool(ThreadPool::CreateHandle(poolThreads));
    if (!pool)
        return {};
    const unsigned int chains = poolThreads;
    auto run = std::make_unique<WorkRun>(chains);
    const std::uint64_t length = std::max<std::uint64_t>(1, items / chains);
    for (Countdown& countdown : run->countdowns) {
        countdown.remaining = length;
        countdown.run = run.get();
        countdown.pool = pool.get();
    }

    const Clock::time_point start = Clock::now();
    for (Countdown& countdown : run->countdowns) {
        if (!ThreadPool::QueueWorkItem(pool.get(), RunChainedItem, 0, 0, &countdown)) {
            run->refused.fetch_add(1, std::memory_order_relaxed);
            CountDown(countdown, length);
        }
    }
    const bool finished = run->done.WaitFor(WorkItemLimit(items));
    WorkResult result;
    if (finished && run->refused.load() == 0) {
        result.itemsPerSecond = static_cast<double>(length * chains) / SecondsBetween(start, run->end);
        result.ok = true;
    } else {
        std::fprintf(stderr, "  chained, pool of %u: %s\n", poolThreads,
            finished ? "items refused" : "chains still running after the time limit");
    }
    pool.reset();
    return result;
}

struct WorkRow {
    unsigned int poolThreads = 0;
    unsigned int producers = 0;
    double outside = 0.0; // items/s, median; 0 when a repetition failed
    double chained = 0.0;
};

WorkRow MeasureWorkItems(unsigned int poolThreads, const Options& options)
{
    WorkRow row;
    row.poolThreads = poolThreads;
    row.producers = std::max(2u, poolThreads);
    std::vector<double> outside;
    std::vector<double> chained;
    bool outsideOk = true;
    bool chainedOk = true;
    for (int r = 0; r < options.repetitions; ++r) {
        const WorkResult a = MeasureQueuedFromOutside(poolThreads, row.producers, options.workItems);
        outsideOk = outsideOk && a.ok;
        outside.push_back(a.itemsPerSecond);
        const WorkResult b = MeasureChains(poolThreads, options.workItems);
        chainedOk = chainedOk && b.ok;
        chained.push_back(b.itemsPerSecond);
    }
    row.outside = outsideOk ? Median(outside) : 0.0;
    row.chained = chainedOk ? Median(chained) : 0.0;
    return row;
}

// ---------------------------------------------------------------------------------------
// Ping-pong measurement shared by the engine and the floor

struct PingPongResult {
    double roundTripsPerSecond = 0.0;
    double meanMicroseconds = 0.0;
    bool ok = false;
    std::string problem;
};

// Lets the ping-pong warm up, then counts the round trips of the measured window.
PingPongResult MeasureWindow(const std::atomic<std::uint64_t>& roundTrips, const Options& options)
{
    PingPongResult result;
    std::this_thread::sleep_for(std::chrono::duration<double>(options.warmUpSeconds));
    const std::uint64_t before = roundTrips.load(std::memory_order_relaxed);
    const Clock::time_point start = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(options.seconds));
    const std::uint64_t after = roundTrips.load(std::memory_order_relaxed);
    const double elapsed = SecondsBetween(start, Clock::now());
    if (before == 0 || after == before) {
        result.problem = before == 0 ? "no round trip during the warm-up" : "no round trip in the measured window";
        return result;
    }
    result.roundTripsPerSecond = static_cast<double>(after - before) / elapsed;
    result.meanMicroseconds = 1e6 / result.roundTripsPerSecond;
    result.ok = true;
    return result;
}

// ---------------------------------------------------------------------------------------
// 2. Ping-pong through the engine

struct EngineSide;

// One overlapped operation. The OVERLAPPED comes first, so the completion finds the
// record from its address.
struct EngineOperation {
    Sockets::OVERLAPPED overlapped {};
    EngineSide* side = nullptr;
    bool receive = false;
    char byte = 0;
    std::atomic<bool> pending { false };
};

// One end of the connection. A send's record is reused only after its completion has
// run, so each side keeps a few and takes one that is free.
struct EngineSide {
    static constexpr int SendRecords = 4;

    Sockets::SOCKET socket = SocketValues::InvalidSocket;
    bool initiator = false; // side A: counts round trips and sends the next byte
    struct EnginePingPong* test = nullptr;
    EngineOperation receive;
    EngineOperation sends[SendRecords];
};

struct EnginePingPong {
    EngineSide a;
    EngineSide b;
    std::atomic<std::uint64_t> roundTrips { 0 };
    std::atomic<bool> stopping { false };
    std::atomic<int> failures { 0 };
    std::atomic<int> firstError { 0 };
    Completion stopped; // side A has stopped sending (or the exchange broke)

    void Fail(int error)
    {
        if (failures.fetch_add(1) == 0)
            firstError = error;
        stopped.Raise();
    }
};

bool PostReceive(EngineSide& side)
{
    EngineOperation& op = side.receive;
    op.overlapped = {};
    Sockets::WSABUF buffer { 1, &op.byte };
    Sockets::DWORD flags = 0;
    op.pending = true;
    if (Sockets::WSARecv(side.socket, &buffer, 1, nullptr, &flags, &op.overlapped, nullptr) == 0)
        return true;
    const int error = Sockets::WSAGetLastError();
    if (error == SocketValues::WsaIoPending)
        return true;
    op.pending = false;
    side.test->Fail(error);
    return false;
}

bool PostSend(EngineSide& side, char byte)
{
    for (EngineOperation& op : side.sends) {
        if (op.pending.exchange(true, std::memory_order_acq_rel))
            continue;
        op.overlapped = {};
        op.byte = byte;
        Sockets::WSABUF buffer { 1, &op.byte };
        if (Sockets::WSASend(side.socket, &buffer, 1, nullptr, 0, &op.overlapped, nullptr) == 0)
            return true;
        const int error = Sockets::WSAGetLastError();
        if (error == SocketValues::WsaIoPending)
            return true;
        op.pending = false;
        side.test->Fail(error);
        return false;
    }
    // Every earlier send of this side still waits for its completion: in a strict
    // ping-pong that means completions are lost or stuck.
    side.test->Fail(-1);
    return false;
}

void OnEngineCompletion(unsigned int status, unsigned int bytes, void* overlapped)
{
    auto& op = *reinterpret_cast<EngineOperation*>(overlapped);
    EngineSide& side = *op.side;
    EnginePingPong& test = *side.test;
    const bool broken = status != 0 || bytes != 1;
    if (!op.receive) {
        op.pending.store(false, std::memory_order_release);
        if (broken && !test.stopping.load())
            test.Fail(static_cast<int>(status));
        return;
    }
    op.pending.store(false, std::memory_order_release);
    if (broken) {
        // Closing the sockets at the end completes the receive still posted with 0.
        if (!test.stopping.load())
            test.Fail(static_cast<int>(status));
        return;
    }
    if (side.initiator) {
        test.roundTrips.fetch_add(1, std::memory_order_relaxed);
        if (test.stopping.load(std::memory_order_acquire)) {
            test.stopped.Raise();
            return;
        }
    }
    if (PostSend(side, op.byte))
        PostReceive(side);
}

// A connected pair of sockets of the socket layer on loopback; false if any step failed.
bool ConnectLayerPair(Sockets::SOCKET& a, Sockets::SOCKET& b)
{
    const auto open = [] {
        return Sockets::WSASocketW(SocketValues::AfInet, SocketValues::SockStream, SocketValues::IpprotoTcp, nullptr, 0,
            SocketValues::WsaFlagOverlapped);
    };
    Sockets::SOCKET listener = open();
    if (listener == SocketValues::InvalidSocket)
        return false;
    Sockets::sockaddr_in address {};
    address.sin_family = SocketValues::AfInet;
    address.sin_addr.s_addr = static_cast<std::uint32_t>(Sockets::inet_addr("127.0.0.1"));
    int length = sizeof(address);
    bool ok = Sockets::bind(listener, reinterpret_cast<Sockets::sockaddr*>(&address), sizeof(address)) == 0
        && Sockets::listen(listener, 4) == 0
        && Sockets::getsockname(listener, reinterpret_cast<Sockets::sockaddr*>(&address), &length) == 0;
    if (ok) {
        a = open();
        ok = a != SocketValues::InvalidSocket
            && Sockets::connect(a, reinterpret_cast<Sockets::sockaddr*>(&address), sizeof(address)) == 0;
    }
    if (ok) {
        b = Sockets::accept(listener, nullptr, nullptr);
        ok = b != SocketValues::InvalidSocket;
    }
    Sockets::closesocket(listener);
    const int noDelay = 1;
    for (Sockets::SOCKET s : { a, b }) {
        ok = ok
            && Sockets::setsockopt(s, SocketValues::IpprotoTcp, SocketValues::TcpNoDelay,
                   reinterpret_cast<const char*>(&noDelay), sizeof(noDelay))
                == 0;
    }
    return ok;
}

PingPongResult MeasureEnginePingPong(const Options& options)
{
    PingPongResult result;
    auto test = std::make_unique<EnginePingPong>();
    for (EngineSide* side : { &test->a, &test->b }) {
        side->test = test.get();
        side->receive.side = side;
        side->receive.receive = true;
        for (EngineOperation& op : side->sends)
            op.side = side;
    }
    test->a.initiator = true;

    PoolPtr pool(ThreadPool::CreateHandle(options.pingPongThreads));
    if (!pool) {
        result.problem = "pool not created";
        return result;
    }
    if (!ConnectLayerPair(test->a.socket, test->b.socket)) {
        result.problem = "loopback connection failed";
    } else if (!ThreadPool::BindCompletionCallback(
                   pool.get(), reinterpret_cast<void*>(test->a.socket), OnEngineCompletion)
        || !ThreadPool::BindCompletionCallback(
            pool.get(), reinterpret_cast<void*>(test->b.socket), OnEngineCompletion)) {
        result.problem = "bind to the pool failed";
    } else if (PostReceive(test->b) && PostReceive(test->a) && PostSend(test->a, 'x')) {
        result = MeasureWindow(test->roundTrips, options);
        test->stopping = true;
        // Side A stops at its next completion; a round trip takes microseconds.
        if (!test->stopped.WaitFor(std::chrono::seconds(5)) && result.problem.empty())
            result.problem = "the last round trip never completed";
    }
    if (test->failures.load() != 0) {
        result.ok = false;
        result.problem = "an operation failed (error " + std::to_string(test->firstError.load()) + ")";
    }
    // Closing completes what is still posted with 0 bytes; the pool goes before the
    // records that its callbacks use.
    for (Sockets::SOCKET s : { test->a.socket, test->b.socket }) {
        if (s != SocketValues::InvalidSocket)
            Sockets::closesocket(s);
    }
    pool.reset();
    return result;
}

// ---------------------------------------------------------------------------------------
// 3. The floor: plain blocking sockets, one thread per side

class Descriptor {
public:
    explicit Descriptor(int fd = -1)
        : fd_(fd)
    { }
    ~Descriptor()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;

    int Get() const { return fd_; }
    void Reset(int fd)
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_;
};

// No delay, and a receive limit so that a lost byte ends the exchange instead of
// blocking a thread for ever.
bool TuneBlocking(int fd)
{
    const int noDelay = 1;
    timeval limit {};
    limit.tv_sec = 2;
    return ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof(noDelay)) == 0
        && ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit)) == 0
        && ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit)) == 0;
}

bool ConnectBlockingPair(Descriptor& a, Descriptor& b)
{
    Descriptor listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (listener.Get() < 0)
        return false;
    ::sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (::bind(listener.Get(), reinterpret_cast<::sockaddr*>(&address), sizeof(address)) != 0
        || ::listen(listener.Get(), 4) != 0
        || ::getsockname(listener.Get(), reinterpret_cast<::sockaddr*>(&address), &length) != 0)
        return false;
    a.Reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (a.Get() < 0 || ::connect(a.Get(), reinterpret_cast<::sockaddr*>(&address), sizeof(address)) != 0)
        return false;
    b.Reset(::accept4(listener.Get(), nullptr, nullptr, SOCK_CLOEXEC));
    return b.Get() >= 0 && TuneBlocking(a.Get()) && TuneBlocking(b.Get());
}

bool SendByte(int fd, char byte)
{
    return ::send(fd, &byte, 1, MSG_NOSIGNAL) == 1;
}

bool ReceiveByte(int fd, char& byte)
{
    for (;;) {
        const ssize_t n = ::recv(fd, &byte, 1, 0);
        if (n == 1)
            return true;
        if (n < 0 && errno == EINTR)
            continue;
        return false;
    }
}

PingPongResult MeasureBlockingFloor(const Options& options)
{
    PingPongResult result;
    Descriptor a;
    Descriptor b;
    if (!ConnectBlockingPair(a, b)) {
        result.problem = "loopback connection failed";
        return result;
    }
    std::atomic<std::uint64_t> roundTrips { 0 };
    std::atomic<bool> stopping { false };
    std::atomic<bool> broken { false };

    // Side B echoes until side A shuts its half down.
    std::thread echo([&] {
        char byte = 0;
        while (ReceiveByte(b.Get(), byte)) {
            if (!SendByte(b.Get(), byte)) {
                broken = true;
                return;
            }
        }
        if (!stopping.load())
            broken = true;
    });
    std::thread initiator([&] {
        char byte = 'x';
        std::uint64_t count = 0;
        while (!stopping.load(std::memory_order_relaxed)) {
            if (!SendByte(a.Get(), byte) || !ReceiveByte(a.Get(), byte)) {
                broken = true;
                break;
            }
            roundTrips.store(++count, std::memory_order_relaxed);
        }
        ::shutdown(a.Get(), SHUT_WR);
    });

    result = MeasureWindow(roundTrips, options);
    stopping = true;
    initiator.join();
    echo.join();
    if (broken.load()) {
        result.ok = false;
        result.problem = "the exchange broke";
    }
    return result;
}

// ---------------------------------------------------------------------------------------
// Report

std::string Rate(double perSecond)
{
    if (perSecond <= 0.0)
        return "failed";
    char text[32];
    std::snprintf(text, sizeof(text), "%.2f M", perSecond / 1e6);
    return text;
}

void PrintPingPong(const char* name, const PingPongResult& result)
{
    if (result.ok)
        std::printf("  %-26s %14.0f %18.2f\n", name, result.roundTripsPerSecond, result.meanMicroseconds);
    else
        std::printf("  %-26s %14s %18s   (%s)\n", name, "failed", "-", result.problem.c_str());
}

void PrintPingPongFigure(const char* name, unsigned int threads, const PingPongResult& result)
{
    std::printf("FIGURE pingpong name=%s threads=%u round_trips_per_s=%.0f mean_us=%.2f ok=%d\n", name, threads,
        result.ok ? result.roundTripsPerSecond : 0.0, result.ok ? result.meanMicroseconds : 0.0, result.ok ? 1 : 0);
}

} // namespace

int main(int argc, char** argv)
{
    const std::optional<Options> parsed = ParseOptions(argc, argv);
    if (!parsed) {
        std::fprintf(stderr, "usage: engine_bench [--seconds N] [--quick] [--pool-threads N] [--only work|pingpong]\n");
        return 2;
    }
    const Options options = *parsed;
    BenchSupport::Watchdog watchdog("engine_bench");
    watchdog.Arm("the run", 60 + options.seconds * 4 + 2);

    std::vector<WorkRow> rows;
    if (options.work) {
        const unsigned int processors = std::max(1u, std::thread::hardware_concurrency());
        std::vector<unsigned int> poolSizes { 1 };
        for (unsigned int size : { 2u, processors }) {
            if (size > poolSizes.back())
                poolSizes.push_back(size);
        }
        std::printf("Work items through QueueWorkItem: %llu items per measurement, median of %d\n",
            static_cast<unsigned long long>(options.workItems), options.repetitions);
        std::printf(
            "  %-12s %-10s %22s %22s\n", "pool threads", "producers", "queued outside (/s)", "chained inside (/s)");
        for (unsigned int size : poolSizes) {
            rows.push_back(MeasureWorkItems(size, options));
            const WorkRow& row = rows.back();
            std::printf("  %-12u %-10u %22s %22s\n", row.poolThreads, row.producers, Rate(row.outside).c_str(),
                Rate(row.chained).c_str());
            std::printf("FIGURE work pool_threads=%u producers=%u outside_per_s=%.0f chained_per_s=%.0f\n",
                row.poolThreads, row.producers, row.outside, row.chained);
            std::fflush(stdout);
        }
    }

    PingPongResult engine;
    PingPongResult floor;
    if (options.pingPong) {
        std::printf("\nOne-byte ping-pong over loopback TCP, %.2f s after a %.2f s warm-up\n", options.seconds,
            options.warmUpSeconds);
        std::printf("  %-26s %14s %18s\n", "", "round trips/s", "mean round trip us");
        engine = MeasureEnginePingPong(options);
        const std::string engineName = "engine (pool of " + std::to_string(options.pingPongThreads) + ")";
        PrintPingPong(engineName.c_str(), engine);
        PrintPingPongFigure("engine", options.pingPongThreads, engine);
        std::fflush(stdout);
        floor = MeasureBlockingFloor(options);
        PrintPingPong("blocking sockets (floor)", floor);
        PrintPingPongFigure("floor", 2, floor);
    }

    std::printf("\nRatios of this run\n");
    if (engine.ok && floor.ok)
        std::printf("  engine round trip / blocking floor: %.2fx (goal: at most 1.5x)\n",
            engine.meanMicroseconds / floor.meanMicroseconds);
    else if (options.pingPong)
        std::printf("  engine round trip / blocking floor: not measured\n");
    const auto scaling = [](double many, double single) { return single > 0.0 && many > 0.0 ? many / single : 0.0; };
    if (rows.size() > 1) {
        const WorkRow& one = rows.front();
        const WorkRow& all = rows.back();
        std::printf(
            "  work items, %u threads / 1 thread: queued outside %.2fx, chained inside %.2fx (goal: above 1x)\n",
            all.poolThreads, scaling(all.outside, one.outside), scaling(all.chained, one.chained));
    } else if (options.work) {
        std::printf("  work items: one processor, no scaling to measure\n");
    }
    // A measurement that failed fails the run, so that scripts/bench does not take its
    // missing figure for a figure.
    bool clean = !options.pingPong || (engine.ok && floor.ok);
    for (const WorkRow& row : rows)
        clean = clean && row.outside > 0.0 && row.chained > 0.0;
    return clean ? 0 : 1;
}
