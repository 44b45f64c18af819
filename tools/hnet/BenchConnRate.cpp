/*
 * Measures whole connections: each worker thread loops through connect, send, wait for the echo
 * and close, while the connector's callbacks run elsewhere and report to it. The worker travels as
 * the connect context and then as the link's data, which is how a callback finds it. Its mutex and
 * condition variable carry the news from callback to thread. A worker has one connection at a time
 * and must see it closed before it starts the next, because the fields for the current link are
 * reused. Failures are counted per worker and added up in Stop.
 */
#include "BenchConnRate.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "ErrorNames.h"
#include "Network/Connector.h"
#include "Network/Link.h"
#include "Network/LinkConfig.h"
#include "System/Stream.h"

namespace Hnet {
namespace {

namespace Network = Halvrin::Network;
namespace Link = Halvrin::Network::Link;
namespace Stream = Halvrin::System::Stream;
using Clock = std::chrono::steady_clock;

constexpr unsigned int ReceiveSize = 64 * 1024;
// Shorter than StepTimeLimit, so a connect attempt runs out of time before its worker stops
// waiting for the link.
constexpr int ConnectTimeLimitMs = 5000;
// Applies separately to opening, echo and closing, so one pass can take about 30 seconds, and Stop
// may have to wait that long for a worker.
constexpr auto StepTimeLimit = std::chrono::seconds(10);

// One worker: its thread connects, sends and closes; the callbacks of its current
// link report here.
struct Worker {
    // Counted from 1 and fed into PatternByte, so the workers send different data and an echo
    // delivered to the wrong one shows up as mismatches.
    std::uint64_t id = 0;
    std::mutex mutex;
    std::condition_variable changed;
    Link::_Handle* link = nullptr; // the worker's reference to the current link
    bool closed = false;
    // Bytes echoed on the current connection; also the pattern offset of the next byte. Run sets
    // it back to 0 after each close, whereas checkedTotal keeps growing.
    std::uint64_t received = 0;
    std::uint64_t checkedTotal = 0;
    std::uint64_t mismatches = 0;
    std::uint64_t connections = 0;
    std::uint64_t errors = 0;
    std::string firstError;
    LatencyHistogram latency;
    std::thread thread;
};

class ConnRateClients final : public BenchClients {
public:
    ConnRateClients(const BenchSettings& settings, Halvrin::System::Threading::ThreadPool::_Handle* pool)
        : settings_(settings)
        , workers_(settings.links)
    {
        connector_ = Network::Connector::CreateHandle(pool, nullptr);
        if (connector_ == nullptr)
            throw LibraryFailure("cannot make the connector");
        Network::Connector::SetOnConnectedEx(connector_, Connected, this);
        Network::Connector::SetOnReceived(connector_, Received, this);
        Network::Connector::SetOnDisconnected(connector_, Disconnected, this);
        for (std::size_t i = 0; i < workers_.size(); ++i)
            workers_[i].id = i + 1;
    }

    // The threads use the connector, so they are joined before it is destroyed. After Stop they
    // are no longer joinable and the loop does nothing.
    ~ConnRateClients() override
    {
        stopping_ = true;
        for (Worker& worker : workers_) {
            if (worker.thread.joinable())
                worker.thread.join();
        }
        Network::Connector::DestroyHandle(connector_);
    }

    // Returns without waiting for a connection; one that fails is counted by its worker and not
    // thrown from here.
    void Start() override
    {
        for (Worker& worker : workers_)
            worker.thread = std::thread([this, &worker] { Run(worker); });
    }

    void Stop(BenchResult& result) override
    {
        // Workers look at this flag only between connections, so each finishes the pass it is in.
        // Joining them first makes the counts that Run writes final.
        stopping_ = true;
        for (Worker& worker : workers_) {
            if (worker.thread.joinable())
                worker.thread.join();
        }
        result.hasLatency = true;
        for (Worker& worker : workers_) {
            result.bytesChecked += worker.checkedTotal;
            result.mismatches += worker.mismatches;
            result.errors += worker.errors;
            // Takes the error of the first worker in the list that has one, which need not be the
            // earliest in time.
            if (result.firstError.empty())
                result.firstError = worker.firstError;
            result.latency.Merge(worker.latency);
        }
    }

private:
    static ConnRateClients& Of(void* data) { return *static_cast<ConnRateClients*>(data); }

    // Locks the worker's mutex itself, so Run must have let go of it before the call; the mutex is
    // not recursive.
    void Fail(Worker& worker, const std::string& reason)
    {
        std::lock_guard<std::mutex> guard(worker.mutex);
        ++worker.errors;
        if (worker.firstError.empty())
            worker.firstError = reason;
    }

    void Run(Worker& worker)
    {
        // Built once, since each connection starts the pattern again at offset 0.
        std::vector<char> message(settings_.size);
        for (std::size_t i = 0; i < message.size(); ++i)
            message[i] = static_cast<char>(PatternByte(worker.id, i));
        while (!stopping_) {
            // Taken before the connect, so the latency includes setting up the connection.
            const Clock::time_point start = Clock::now();
            if (!Network::Connector::ConnectEx(
                    connector_, settings_.target.host.c_str(), settings_.target.port, ConnectTimeLimitMs, &worker)) {
                Fail(worker, std::string("connect: ") + LastErrorName());
                // The same failure would come again at once; one a millisecond is
                // enough to count.
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
            std::unique_lock<std::mutex> guard(worker.mutex);
            // The condition is tested before sleeping, so nothing is lost if Connected ran before
            // this thread got here.
            if (!worker.changed.wait_for(guard, StepTimeLimit, [&] { return worker.link != nullptr; })) {
                guard.unlock();
                Fail(worker, "a connection never opened");
                // Gives the worker up for the rest of the run. If it went on, a late Connected
                // could hand the link of this attempt to the next one.
                break;
            }
            Link::_Handle* link = worker.link;
            guard.unlock();
            Link::Send(link, message.data(), static_cast<unsigned int>(message.size()));
            guard.lock();
            // A closed link ends the wait too, so a dropped connection is noticed at once and not
            // after the full limit.
            const bool answered = worker.changed.wait_for(
                guard, StepTimeLimit, [&] { return worker.received >= message.size() || worker.closed; });
            // A complete echo counts even if the link has closed meanwhile. Wrong bytes count as
            // echoed as well; they are tallied as mismatches.
            const bool echoed = answered && worker.received >= message.size();
            if (echoed) {
                ++worker.connections;
                worker.latency.Add(static_cast<std::uint64_t>(std::chrono::nanoseconds(Clock::now() - start).count()));
            }
            guard.unlock();
            if (echoed) {
                counters.messages.fetch_add(1, std::memory_order_relaxed);
                counters.bytes.fetch_add(message.size(), std::memory_order_relaxed);
            } else {
                Fail(worker, "a connection ended before its echo");
            }
            Link::Close(link);
            guard.lock();
            // Disconnected must have reported before the fields are reset, or it would mark the
            // next connection as closed.
            const bool closed = worker.changed.wait_for(guard, StepTimeLimit, [&] { return worker.closed; });
            worker.link = nullptr;
            worker.closed = false;
            worker.received = 0;
            guard.unlock();
            // Gives back the reference that Connected took.
            Link::Release(link);
            if (!closed) {
                Fail(worker, "a connection did not close");
                break;
            }
        }
    }

    static void Connected(Network::Connector::_Handle*, Link::_Handle* link, void*, void* context)
    {
        auto* worker = static_cast<Worker*>(context);
        // Set before the first Recv, because Received and Disconnected get their worker from the
        // link.
        Link::SetData(link, worker);
        Network::LinkConfig::SetValue(Link::GetConfig(link), "TcpNoDelay", true);
        Link::AddRef(link);
        Link::Recv(link, ReceiveSize);
        std::lock_guard<std::mutex> guard(worker->mutex);
        worker->link = link;
        worker->changed.notify_all();
    }

    static void Received(Network::Connector::_Handle*, Link::_Handle* link, void*)
    {
        auto* worker = static_cast<Worker*>(Link::GetData(link));
        // One buffer per pool thread, reused from call to call to save allocations.
        thread_local std::vector<unsigned char> bytes;
        Stream::_Handle* stream = Link::LockReadStream(link);
        bytes.resize(Stream::GetSize(stream));
        if (!bytes.empty())
            Stream::Read(stream, bytes.data(), static_cast<unsigned int>(bytes.size()));
        Link::UnlockReadStream(link);
        std::lock_guard<std::mutex> guard(worker->mutex);
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            // The echo may come in pieces: with 40 of 64 bytes received, a second piece of 24 is
            // compared with offsets 40 to 63.
            if (bytes[i] != PatternByte(worker->id, worker->received + i))
                ++worker->mismatches;
        }
        worker->received += bytes.size();
        worker->checkedTotal += bytes.size();
        worker->changed.notify_all();
        Link::Recv(link, ReceiveSize);
    }

    // Runs for the worker's own Close as well as for the server's; Run tells them apart by the
    // step it is waiting in.
    static void Disconnected(Network::Connector::_Handle*, Link::_Handle* link, void*)
    {
        auto* worker = static_cast<Worker*>(Link::GetData(link));
        std::lock_guard<std::mutex> guard(worker->mutex);
        worker->closed = true;
        worker->changed.notify_all();
    }

    const BenchSettings settings_;
    Network::Connector::_Handle* connector_ = nullptr;
    // Sized once in the constructor and never resized, since threads and callbacks hold pointers
    // to the elements.
    std::vector<Worker> workers_;
    std::atomic<bool> stopping_ { false };
};

} // namespace

std::unique_ptr<BenchClients> MakeConnRateClients(
    const BenchSettings& settings, Halvrin::System::Threading::ThreadPool::_Handle* pool)
{
    return std::make_unique<ConnRateClients>(settings, pool);
}

} // namespace Hnet
