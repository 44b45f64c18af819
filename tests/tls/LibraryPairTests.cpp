// The library on both ends: many TLS links at once between a connector and an
// acceptor of this process, each carrying its own random bytes through the server's
// echo and closing with close_notify, so that the filter's state of one link never
// mixes with another's and every byte comes back in its place.
#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <random>
#include <vector>

#include "Network/Connector.h"
#include "Network/FilterChain.h"
#include "Network/Link.h"
#include "Network/Tls.h"
#include "System/Stream.h"
#include "System/ThreadPool.h"
#include "TestCertificates.h"
#include "TlsLibraryEnd.h"

namespace Halvrin::Testing::Tls {
namespace {

using Net::Tls::Role;

// One link of the client: what it sent, what came back.
struct LinkRun {
    // Filled before the connection is asked for and only read afterwards, so Connected can send
    // from it while Received compares against it, without a lock.
    std::vector<unsigned char> sent;
    // Only Received changes it, and Received asks for more data as its last step.
    std::vector<unsigned char> echoed;
    // Set when the full length is back, so that a link is judged and closed only once.
    bool closing = false;
};

// The client's side: every callback of every link, counted under one lock.
struct Clients {
    // Guards the four counters below, which callbacks of different links change from the pool's
    // threads.
    std::mutex mutex;
    std::condition_variable changed;
    int connected = 0;
    int closed = 0;
    // Raised before the link is told to close, so it is settled by the time that link is counted
    // in closed.
    int intact = 0;
    int failures = 0;
};

// Cuts the bytes into pieces of 1 to 40000, the last one shortened to what is left. With 50000
// bytes and a first piece of 40000, the next is at most 10000. The same seed gives the same cuts
// again.
void SendInPieces(Net::Link::_Handle* link, const std::vector<unsigned char>& bytes, unsigned int seed)
{
    std::mt19937 generator(seed);
    std::size_t offset = 0;
    while (offset < bytes.size()) {
        const std::size_t size = std::min<std::size_t>(1 + generator() % 40000, bytes.size() - offset);
        Net::Link::Send(link, bytes.data() + offset, static_cast<unsigned int>(size));
        offset += size;
    }
}

void Connected(Net::Connector::_Handle*, Net::Link::_Handle* link, void* data, void* context)
{
    auto* clients = static_cast<Clients*>(data);
    auto* run = static_cast<LinkRun*>(context);
    // Received is handed no context, so the run has to hang on the link. This must come before
    // Recv, after which Received may run and look for it.
    Net::Link::SetData(link, run);
    // Reading starts before sending, so the echo can drain while later pieces are still going out.
    Net::Link::Recv(link, 64 * 1024);
    SendInPieces(link, run->sent, static_cast<unsigned int>(run->sent.size()));
    // Taken only after the sending, so the links do not wait for one another while they send.
    std::lock_guard<std::mutex> guard(clients->mutex);
    ++clients->connected;
    clients->changed.notify_all();
}

void Received(Net::Connector::_Handle*, Net::Link::_Handle* link, void* data)
{
    auto* clients = static_cast<Clients*>(data);
    auto* run = static_cast<LinkRun*>(Net::Link::GetData(link));
    // The size and the read belong under one lock, so that the size still holds when the bytes are
    // taken.
    System::Stream::_Handle* stream = Net::Link::LockReadStream(link);
    const std::size_t size = System::Stream::GetSize(stream);
    // Appends: with 1000 bytes echoed and 500 in the stream, the vector grows to 1500 and the read
    // writes from position 1000.
    const std::size_t old = run->echoed.size();
    run->echoed.resize(old + size);
    System::Stream::Read(stream, run->echoed.data() + old, static_cast<unsigned int>(size));
    Net::Link::UnlockReadStream(link);
    // Surplus bytes end the run too. The comparison then fails and the link is not counted as
    // intact.
    if (run->echoed.size() >= run->sent.size() && !run->closing) {
        run->closing = true;
        {
            std::lock_guard<std::mutex> guard(clients->mutex);
            if (run->echoed == run->sent)
                ++clients->intact;
        }
        // Called after the guard's block has ended: Disconnected takes the same mutex, which a
        // thread cannot lock twice.
        Net::Tls::Close(link);
        return;
    }
    Net::Link::Recv(link, 64 * 1024);
}

void Disconnected(Net::Connector::_Handle*, Net::Link::_Handle*, void* data)
{
    auto* clients = static_cast<Clients*>(data);
    std::lock_guard<std::mutex> guard(clients->mutex);
    ++clients->closed;
    clients->changed.notify_all();
}

void ClientFailed(Net::Link::_Handle*, const char* reason, void* data)
{
    auto* clients = static_cast<Clients*>(data);
    std::lock_guard<std::mutex> guard(clients->mutex);
    ++clients->failures;
    ADD_FAILURE() << "a client link failed: " << reason;
}

TEST(LibraryPair, ManyLinksAtOnceEachGetTheirOwnBytesBack)
{
    TestCertificates certificates;
    ASSERT_TRUE(certificates.Ready());
    // A failed ASSERT in here leaves only the lambda, and the test goes on to the Ready check
    // below.
    TlsLibraryEnd server(Role::Server, [&](Net::Tls::_Config* config) {
        ASSERT_TRUE(Net::Tls::SetCertificateChainFile(config, certificates.ServerChainFile().c_str()));
        ASSERT_TRUE(Net::Tls::SetPrivateKeyFile(config, certificates.ServerKeyFile().c_str()));
    });
    ASSERT_TRUE(server.Ready()) << server.Problem();

    Clients clients;
    Net::Tls::_Config* config = Net::Tls::CreateConfig(Role::Client);
    ASSERT_TRUE(Net::Tls::SetTrustedCaFile(config, certificates.CaFile().c_str()));
    // The name is an address, so it is compared with the addresses in the server's certificate.
    ASSERT_TRUE(Net::Tls::SetServerName(config, "127.0.0.1"));
    ASSERT_TRUE(Net::Tls::SetOnFailure(config, &ClientFailed, &clients));
    Net::Filter::_Handle* filter = Net::Tls::CreateFilter(config);
    ASSERT_NE(filter, nullptr) << Net::Tls::GetConfigError(config);
    Net::FilterChain::_Handle* chain = Net::FilterChain::CreateHandle();
    ASSERT_TRUE(Net::FilterChain::Add(chain, "tls", filter));
    System::Threading::ThreadPool::_Handle* pool = System::Threading::ThreadPool::CreateHandle(4);
    Net::Connector::_Handle* connector = Net::Connector::CreateHandle(pool, chain);
    // The callbacks are in place before the first ConnectEx, so no link can open unnoticed.
    Net::Connector::SetOnConnectedEx(connector, &Connected, &clients);
    Net::Connector::SetOnReceived(connector, &Received, &clients);
    Net::Connector::SetOnDisconnected(connector, &Disconnected, &clients);

    constexpr int LinkCount = 24;
    // The connector gets raw pointers to the runs. Holding each by unique_ptr keeps its address
    // fixed while the vector grows.
    std::vector<std::unique_ptr<LinkRun>> runs;
    std::mt19937 generator(5);
    for (int i = 0; i < LinkCount; ++i) {
        auto run = std::make_unique<LinkRun>();
        // Between 20000 and 219999 bytes. The fixed seed makes sizes and contents the same on each
        // run.
        run->sent.resize(20000 + generator() % 200000);
        for (auto& byte : run->sent)
            byte = static_cast<unsigned char>(generator());
        runs.push_back(std::move(run));
    }
    // Connecting starts only when all the data is ready, so the links overlap in time.
    for (auto& run : runs)
        ASSERT_TRUE(Net::Connector::ConnectEx(connector, "127.0.0.1", server.Port(), 10000, run.get()));
    {
        std::unique_lock<std::mutex> guard(clients.mutex);
        EXPECT_TRUE(clients.changed.wait_for(
            guard, Limit(std::chrono::milliseconds(60000)), [&] { return clients.closed == LinkCount; }))
            << clients.connected << " connected, " << clients.closed << " closed";
        // The guard still holds the mutex after the wait, so the counters can be read directly.
        EXPECT_EQ(clients.intact, LinkCount);
        EXPECT_EQ(clients.failures, 0);
    }
    // The connector goes first, while the chain, the pool and the local objects its callbacks use
    // still exist. The chain goes before its filter, the filter before its configuration, and the
    // pool last.
    Net::Connector::DestroyHandle(connector);
    Net::FilterChain::DestroyHandle(chain);
    Net::Tls::DestroyFilter(filter);
    Net::Tls::DestroyConfig(config);
    System::Threading::ThreadPool::DestroyHandle(pool);
    EXPECT_FALSE(server.Record().failureReported) << server.Record().failure;
}

} // namespace
} // namespace Halvrin::Testing::Tls
