/*
 * Drives a UDP echo load in which each client has one datagram in flight. Start sends the first
 * datagram of each client; after that the receive callback checks an echo and sends the next one,
 * while Tick replaces a datagram whose echo is overdue. Both paths go through SendNext, so a
 * client's mutex must be held around it, and its sequence number tells the current echo from a
 * late one. Stop first forbids further sends, then stops each link and adds the client's counts to
 * the result.
 */
#include "BenchUdp.h"

#include <chrono>
#include <cstring>
#include <mutex>
#include <vector>

#include "ErrorNames.h"
#include "Network/DatagramLink.h"
#include "Network/Endpoint.h"
#include "System/SmartHeap.h"

namespace Hnet {
namespace {

namespace Network = Halvrin::Network;
namespace DatagramLink = Halvrin::Network::DatagramLink;
using Clock = std::chrono::steady_clock;

// Compared with the age of a datagram in Tick, so a loss is noticed at the first tick after this
// limit, not at the limit itself.
constexpr auto LossTimeLimit = std::chrono::milliseconds(200);
// The largest payload of a UDP datagram over IPv4: 65535 less 20 bytes of IP header and 8 of UDP
// header. An echo longer than expected thus arrives whole and fails the size check.
constexpr unsigned int ReceiveSize = 65507;

class UdpClients;

// The state of one link. Its address is the callback's data pointer, and it holds a mutex, so it
// must stay where it was built.
struct UdpClient {
    UdpClients* owner = nullptr;
    std::uint64_t id = 0;
    DatagramLink::_Handle* link = nullptr;
    std::mutex mutex; // guards what follows; the link's callbacks may overlap
    // Zero until the first send, which makes it 1.
    std::uint64_t sequence = 0; // of the datagram in flight
    Clock::time_point sentAt;
    // Set once the first receive was accepted; from then on the callback posts the next one
    // itself.
    bool receivePosted = false;
    std::uint64_t checked = 0;
    // In bytes: a wrong echo adds the whole message size, however few bytes differ.
    std::uint64_t mismatches = 0;
    std::uint64_t lost = 0;
    std::uint64_t errors = 0;
    std::string firstError;
    LatencyHistogram latency;
    // Holds the payload being sent and is refilled as the expected payload when the echo is
    // checked, both under the mutex.
    std::vector<char> message;
};

class UdpClients final : public BenchClients {
public:
    // Sizes the vector once, since callbacks keep pointers into it. The message size must be at
    // least UdpHeaderSize, because Fill copies the sequence number without checking.
    UdpClients(const BenchSettings& settings, Halvrin::System::Threading::ThreadPool::_Handle* pool)
        : settings_(settings)
        , clients_(settings.links)
    {
        server_ = Network::Endpoint::CreateHandle(
            settings.target.host.c_str(), settings.target.port, Network::IP::Version::IPv4);
        if (server_ == nullptr)
            throw LibraryFailure("cannot make the server's endpoint");
        // The destructor does not run for an object whose constructor throws, so what was made so
        // far is released here.
        try {
            for (std::size_t i = 0; i < clients_.size(); ++i) {
                UdpClient& client = clients_[i];
                client.owner = this;
                client.id = i + 1;
                client.message.resize(settings.size);
                client.link = DatagramLink::CreateHandle(pool);
                if (client.link == nullptr)
                    throw LibraryFailure("cannot make a datagram link");
                DatagramLink::SetOnReceived(client.link, Received, &client);
                if (!DatagramLink::Start(client.link, 0))
                    throw LibraryFailure("cannot start a datagram link");
            }
        } catch (...) {
            Destroy();
            throw;
        }
    }

    ~UdpClients() override { Destroy(); }

    // The links go before the endpoint, because a callback that is still running may send to
    // server_.
    void Destroy()
    {
        // Each waits for its receives and callbacks.
        for (UdpClient& client : clients_) {
            DatagramLink::DestroyHandle(client.link);
            client.link = nullptr;
        }
        Network::Endpoint::DestroyHandle(server_);
        server_ = nullptr;
    }

    void Start() override
    {
        // An echo may arrive on a pool thread before the loop is done, so even the first send
        // needs the lock.
        for (UdpClient& client : clients_) {
            std::lock_guard<std::mutex> guard(client.mutex);
            SendNext(client);
        }
    }

    void Tick() override
    {
        // Read once for all clients. One that sends after this moment gives a negative age and is
        // left alone.
        const Clock::time_point now = Clock::now();
        for (UdpClient& client : clients_) {
            std::lock_guard<std::mutex> guard(client.mutex);
            if (now - client.sentAt > LossTimeLimit) {
                // Sending again raises the sequence number, so the echo given up on no longer
                // matches if it still comes.
                ++client.lost;
                SendNext(client);
            }
        }
    }

    void Stop(BenchResult& result) override
    {
        // Set before any link is stopped, so that the callbacks still running stop sending.
        stopping_ = true;
        result.hasLatency = true;
        for (UdpClient& client : clients_) {
            // Stopping the link waits for its callbacks, so the counts are final.
            DatagramLink::Stop(client.link);
            // Taken only after the link has stopped: its callbacks need this mutex, and waiting
            // for them while holding it would deadlock.
            std::lock_guard<std::mutex> guard(client.mutex);
            result.bytesChecked += client.checked;
            result.mismatches += client.mismatches;
            result.lost += client.lost;
            result.errors += client.errors;
            // Keeps the error of the first client in order that has one, which need not be the
            // earliest in time.
            if (result.firstError.empty())
                result.firstError = client.firstError;
            result.latency.Merge(client.latency);
        }
    }

private:
    // The payload of datagram `sequence` of `client`: the sequence number, then the
    // pattern.
    static void Fill(UdpClient& client, std::uint64_t sequence)
    {
        std::memcpy(client.message.data(), &sequence, UdpHeaderSize);
        // Each sequence number has its own 65536 pattern positions, more than a datagram has
        // bytes, so no two datagrams share one. Byte 8 of datagram 3 takes position 3 * 65536 + 8
        // = 196616.
        for (std::size_t i = UdpHeaderSize; i < client.message.size(); ++i)
            client.message[i] = static_cast<char>(PatternByte(client.id, sequence * 65536 + i));
    }

    // Sends the next datagram; called with the client's mutex held.
    void SendNext(UdpClient& client)
    {
        if (stopping_)
            return;
        ++client.sequence;
        Fill(client, client.sequence);
        // Taken after the payload is filled, so that this work is not part of the latency.
        client.sentAt = Clock::now();
        if (!DatagramLink::Send(
                client.link, server_, client.message.data(), static_cast<unsigned int>(client.message.size()))) {
            // A send that met Stop, which began after the check above, is no error:
            // the run is over.
            if (stopping_)
                return;
            // Counted as lost once its time is up; the next tick sends another.
            ++client.errors;
            if (client.firstError.empty())
                client.firstError = std::string("send: ") + LastErrorName();
            return;
        }
        // The link's socket has its port from the first send on; a receive is
        // posted then and kept posted by the callback.
        if (!client.receivePosted)
            client.receivePosted = DatagramLink::Recv(client.link, ReceiveSize);
    }

    static void Received(DatagramLink::_Handle* link, Network::Endpoint::_Handle* const,
        Halvrin::System::SmartHeap::_Block* datagram, unsigned int size, void* data)
    {
        auto* client = static_cast<UdpClient*>(data);
        UdpClients& self = *client->owner;
        // Read before the lock, so that waiting for the mutex does not count as latency.
        const Clock::time_point now = Clock::now();
        {
            std::lock_guard<std::mutex> guard(client->mutex);
            // A datagram too short for a header leaves this at 0 and is dropped by the size test
            // below.
            std::uint64_t sequence = 0;
            if (size >= UdpHeaderSize)
                std::memcpy(&sequence, datagram, UdpHeaderSize);
            // An echo of a datagram already counted as lost is late, not wrong.
            if (sequence == client->sequence && size >= UdpHeaderSize) {
                Fill(*client, sequence);
                if (size != client->message.size()
                    || std::memcmp(datagram, client->message.data(), client->message.size()) != 0)
                    client->mismatches += client->message.size();
                client->checked += size;
                client->latency.Add(static_cast<std::uint64_t>(std::chrono::nanoseconds(now - client->sentAt).count()));
                // These counters are shared by all clients, whose mutexes do not exclude each
                // other, hence the atomic additions.
                self.counters.messages.fetch_add(1, std::memory_order_relaxed);
                self.counters.bytes.fetch_add(size, std::memory_order_relaxed);
                self.SendNext(*client);
            }
        }
        // Posted after every datagram, also a late or short one; otherwise the link would stop
        // receiving and each later datagram would count as lost.
        DatagramLink::Recv(link, ReceiveSize);
    }

    const BenchSettings settings_;
    Network::Endpoint::_Handle* server_ = nullptr;
    std::vector<UdpClient> clients_;
    // Atomic because Stop sets it without the client mutexes while callbacks and Tick read it.
    std::atomic<bool> stopping_ { false };
};

} // namespace

// The links are started when this returns, but nothing is sent before Start. Throws a Failure when
// the endpoint or a link cannot be made.
std::unique_ptr<BenchClients> MakeUdpClients(
    const BenchSettings& settings, Halvrin::System::Threading::ThreadPool::_Handle* pool)
{
    return std::make_unique<UdpClients>(settings, pool);
}

} // namespace Hnet
