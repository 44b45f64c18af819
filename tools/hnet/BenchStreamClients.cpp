/*
 * Keeps a fixed number of messages in flight on each of a set of long-lived links. Start opens all
 * links and sends the first window; from then on the Received callback drives the load, checking
 * the bytes and sending one new message for each one completed. Stop halts the sending, waits for
 * the echoes still due, collects the counts and closes the links. Each client's mutex guards its
 * own state, and the object's mutex_ serves the waits in Start and Stop. Where both are held,
 * mutex_ is taken first.
 */
#include "BenchStreamClients.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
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
// Used twice: as the limit of each connect, and for the wait until all links are open.
constexpr auto ConnectTimeLimit = std::chrono::seconds(10);
constexpr auto DrainTimeLimit = std::chrono::seconds(10);

unsigned int WindowFor(const BenchSettings& settings)
{
    if (settings.mode == "pingpong")
        return 1;
    if (settings.mode == "pipeline")
        return 16;
    // For the remaining mode, 1 MiB divided by the size, rounded down and held between 1 and 256:
    // 100000 bytes give 10 messages. The size must not be 0.
    return std::clamp(static_cast<unsigned int>((1u << 20) / settings.size), 1u, 256u);
}

struct Client {
    // Guards the rest; taken by the link's callbacks (one at a time) and by Start and
    // Stop.
    std::mutex mutex;
    std::uint64_t id = 0;
    Link::_Handle* link = nullptr; // our reference, from the connected callback
    bool closed = false;
    // Also the pattern offset of the next byte to send, as the pattern runs on through the whole
    // connection; receivedBytes is the same for the receiving side. The two are equal when nothing
    // is outstanding.
    std::uint64_t sentBytes = 0;
    std::uint64_t receivedBytes = 0;
    std::uint64_t messagesDone = 0;
    std::uint64_t mismatches = 0;
    // The echoes come back in the order of sending, so the front entry belongs to the next message
    // to complete.
    std::deque<Clock::time_point> inFlight; // send times, oldest first
    LatencyHistogram latency;
    std::vector<char> message;
};

class StreamClients final : public BenchClients {
public:
    StreamClients(const BenchSettings& settings, Halvrin::System::Threading::ThreadPool::_Handle* pool)
        : settings_(settings)
        , window_(WindowFor(settings))
        , clients_(settings.links)
    {
        connector_ = Network::Connector::CreateHandle(pool, nullptr);
        if (connector_ == nullptr)
            throw LibraryFailure("cannot make the connector");
        Network::Connector::SetOnConnectedEx(connector_, Connected, this);
        Network::Connector::SetOnReceived(connector_, Received, this);
        Network::Connector::SetOnDisconnected(connector_, Disconnected, this);
        for (std::size_t i = 0; i < clients_.size(); ++i) {
            clients_[i].id = i + 1;
            clients_[i].message.resize(settings.size);
        }
    }

    // The references are released only after the connector is gone, as a callback may use its link
    // until then. A client that never connected has no link to release.
    ~StreamClients() override
    {
        // Closes what is still open and waits for its callbacks.
        Network::Connector::DestroyHandle(connector_);
        for (Client& client : clients_) {
            if (client.link != nullptr)
                Link::Release(client.link);
        }
    }

    // Throws if a connect cannot be started or if not all links open in time. No message is sent
    // before the last link is open, so no link gets a head start.
    void Start() override
    {
        const std::string where = settings_.target.host + ":" + std::to_string(settings_.target.port);
        for (Client& client : clients_) {
            if (!Network::Connector::ConnectEx(connector_, settings_.target.host.c_str(), settings_.target.port,
                    static_cast<int>(std::chrono::milliseconds(ConnectTimeLimit).count()), &client))
                throw LibraryFailure("cannot connect to " + where);
        }
        std::unique_lock<std::mutex> guard(mutex_);
        if (!changed_.wait_for(guard, ConnectTimeLimit, [&] { return connected_ == clients_.size(); }))
            throw Failure("the links to " + where + " did not open in time");
        guard.unlock();
        for (Client& client : clients_) {
            std::lock_guard<std::mutex> lock(client.mutex);
            // Fills the window once. Received later replaces each completed message, which keeps
            // the number in flight steady.
            for (unsigned int i = 0; i < window_; ++i)
                SendMessage(client);
        }
    }

    // Adds up what the clients hold; the live totals of messages and bytes stay in counters.
    void Stop(BenchResult& result) override
    {
        // From here Received sends nothing new, so the bytes in flight can only shrink.
        stopping_ = true;
        const Clock::time_point deadline = Clock::now() + DrainTimeLimit;
        std::unique_lock<std::mutex> guard(mutex_);
        // Received and Disconnected wake this wait, but it also looks again every 10 ms, so a
        // callback that saw stopping_ still unset cannot stall it.
        while (!AllAnswered() && Clock::now() < deadline)
            changed_.wait_for(guard, std::chrono::milliseconds(10));
        // Must come before the closing below, or Disconnected would record these closes as the
        // server's.
        stoppedCleanly_ = true;
        guard.unlock();
        result.hasLatency = settings_.mode != "bulk";
        for (Client& client : clients_) {
            std::lock_guard<std::mutex> lock(client.mutex);
            result.bytesChecked += client.receivedBytes;
            result.mismatches += client.mismatches;
            result.latency.Merge(client.latency);
            // At most one error per client, however many bytes are missing.
            if (client.closed || client.receivedBytes != client.sentBytes) {
                ++result.errors;
                if (result.firstError.empty())
                    result.firstError = client.closed ? "a link was closed by the server"
                                                      : "the server did not echo everything in time";
            }
        }
        // Only closes; the destructor releases the references.
        for (Client& client : clients_)
            Link::Close(client.link);
    }

private:
    static StreamClients& Of(void* data) { return *static_cast<StreamClients*>(data); }

    // Called with mutex_ held, and locks each client in turn. A callback must therefore never take
    // mutex_ while it holds a client's mutex, or the two could deadlock. A closed client counts as
    // answered, since nothing more will come from it.
    bool AllAnswered()
    {
        for (Client& client : clients_) {
            std::lock_guard<std::mutex> lock(client.mutex);
            if (!client.closed && client.receivedBytes != client.sentBytes)
                return false;
        }
        return true;
    }

    // Sends the client's next message; called with the client's mutex held.
    void SendMessage(Client& client)
    {
        // Continues where the last message ended: with 64-byte messages the third starts at offset
        // 128.
        for (std::size_t i = 0; i < client.message.size(); ++i)
            client.message[i] = static_cast<char>(PatternByte(client.id, client.sentBytes + i));
        // A failed send changes no count, so Stop does not wait for an echo of bytes that were not
        // sent.
        if (!Link::Send(client.link, client.message.data(), static_cast<unsigned int>(client.message.size())))
            return;
        client.sentBytes += client.message.size();
        // Recorded after Send, yet in time: Received needs the client's mutex, held here, before
        // it looks at inFlight.
        client.inFlight.push_back(Clock::now());
    }

    static void Connected(Network::Connector::_Handle*, Link::_Handle* link, void* data, void* context)
    {
        StreamClients& self = Of(data);
        auto* client = static_cast<Client*>(context);
        Network::LinkConfig::SetValue(Link::GetConfig(link), "TcpNoDelay", true);
        Link::SetData(link, client);
        Link::AddRef(link);
        {
            // The link is stored before connected_ rises, so once Start sees the full count every
            // client has its link. Separate blocks keep the two mutexes from being held together.
            std::lock_guard<std::mutex> lock(client->mutex);
            client->link = link;
        }
        {
            std::lock_guard<std::mutex> guard(self.mutex_);
            ++self.connected_;
            self.changed_.notify_all();
        }
        Link::Recv(link, ReceiveSize);
    }

    static void Received(Network::Connector::_Handle*, Link::_Handle* link, void* data)
    {
        StreamClients& self = Of(data);
        auto* client = static_cast<Client*>(Link::GetData(link));
        thread_local std::vector<unsigned char> bytes;
        Stream::_Handle* stream = Link::LockReadStream(link);
        bytes.resize(Stream::GetSize(stream));
        if (!bytes.empty())
            Stream::Read(stream, bytes.data(), static_cast<unsigned int>(bytes.size()));
        Link::UnlockReadStream(link);

        // Taken before the lock, so that waiting for the mutex does not add to the latency.
        const Clock::time_point now = Clock::now();
        std::unique_lock<std::mutex> lock(client->mutex);
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            if (bytes[i] != PatternByte(client->id, client->receivedBytes + i))
                ++client->mismatches;
        }
        client->receivedBytes += bytes.size();
        self.counters.bytes.fetch_add(bytes.size(), std::memory_order_relaxed);
        const std::uint64_t size = self.settings_.size;
        // One piece may complete several messages or none. With 64-byte messages, 2 done and 200
        // bytes received, the third completes at 192 and the fourth waits for 256. The check for
        // an empty queue covers a server that returns more than was sent.
        while (!client->inFlight.empty() && client->receivedBytes >= (client->messagesDone + 1) * size) {
            ++client->messagesDone;
            client->latency.Add(
                static_cast<std::uint64_t>(std::chrono::nanoseconds(now - client->inFlight.front()).count()));
            client->inFlight.pop_front();
            self.counters.messages.fetch_add(1, std::memory_order_relaxed);
            if (!self.stopping_)
                self.SendMessage(*client);
        }
        const bool answered = self.stopping_ && client->receivedBytes == client->sentBytes;
        // Let go before mutex_ is taken, to keep the locking order that AllAnswered needs.
        lock.unlock();
        if (answered) {
            std::lock_guard<std::mutex> guard(self.mutex_);
            self.changed_.notify_all();
        }
        Link::Recv(link, ReceiveSize);
    }

    static void Disconnected(Network::Connector::_Handle*, Link::_Handle* link, void* data)
    {
        StreamClients& self = Of(data);
        auto* client = static_cast<Client*>(Link::GetData(link));
        // Our own close at the end is no error.
        if (client != nullptr && !self.stoppedCleanly_) {
            std::lock_guard<std::mutex> lock(client->mutex);
            client->closed = true;
        }
        std::lock_guard<std::mutex> guard(self.mutex_);
        // Wakes Stop, for which a closed client no longer has anything outstanding.
        self.changed_.notify_all();
    }

    const BenchSettings settings_;
    const unsigned int window_;
    Network::Connector::_Handle* connector_ = nullptr;

    // Guards connected_; Start and Stop wait on changed_ for the callbacks.
    std::mutex mutex_;
    std::condition_variable changed_;
    // Never resized after construction: the callbacks reach their client through a pointer into
    // it.
    std::vector<Client> clients_;
    std::size_t connected_ = 0;
    // Atomic, as the callbacks read it without holding mutex_; the same goes for stoppedCleanly_.
    std::atomic<bool> stopping_ { false };
    std::atomic<bool> stoppedCleanly_ { false };
};

} // namespace

std::unique_ptr<BenchClients> MakeStreamClients(
    const BenchSettings& settings, Halvrin::System::Threading::ThreadPool::_Handle* pool)
{
    return std::make_unique<StreamClients>(settings, pool);
}

} // namespace Hnet
