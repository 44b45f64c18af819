// A UDP ping: datagrams to an echo and back, with their round-trip times.
//
//   udp_ping [--count N] [--size S]            pings an echo of its own, on loopback
//   udp_ping HOST PORT [--count N] [--size S]  pings a UDP echo server at HOST:PORT
//
// Sends N datagrams of S bytes (defaults 5 and 64), one at a time, each carrying its
// sequence number and a pattern; prints the time each took to come back, and exits 0
// when every one came back intact within a second.
//
// What it shows: a datagram link echoing from its received callback, which sends the
// received block itself back to the sender and posts the next receive; a second link
// that sends to an endpoint of the program's own; and stopping both links before the
// pool, which waits for their callbacks.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "ExampleSupport.h"
#include "Network/DatagramLink.h"
#include "Network/DatagramLinkExtensions.h"
#include "Network/Endpoint.h"
#include "System/ThreadPool.h"

namespace Network = Halvrin::Network;
namespace ThreadPool = Halvrin::System::Threading::ThreadPool;
using Block = Halvrin::System::SmartHeap::_Block;
using Clock = std::chrono::steady_clock;

namespace {

constexpr unsigned int MaxDatagram = 64 * 1024;
constexpr std::chrono::seconds ReplyTimeout(1);

// The echo: every datagram goes back to its sender. The block belongs to the receive;
// Send takes a reference of its own, so nothing is copied.
void Echo(Network::DatagramLink::_Handle* link, Network::Endpoint::_Handle* const sender, Block* datagram,
    unsigned int size, void*)
{
    Network::DatagramLink::Send(link, sender, datagram, size);
    Network::DatagramLink::Recv(link, MaxDatagram);
}

// The datagram of sequence number `sequence`: the number, then a pattern.
std::vector<unsigned char> Payload(unsigned int sequence, unsigned int size)
{
    std::vector<unsigned char> bytes(size);
    for (unsigned int i = 0; i < size; ++i)
        bytes[i] = static_cast<unsigned char>(i < 4 ? sequence >> (8 * i) : sequence * 7 + i);
    return bytes;
}

// What the pinger's callback tells the main thread about the reply it waits for.
struct Pinger {
    std::mutex lock;
    std::condition_variable replied;
    unsigned int size = 0;
    unsigned int awaited = 0; // the sequence number of the ping in flight
    bool answered = false;
    Clock::time_point arrival;
    char from[16] = {};
    unsigned short fromPort = 0;
};

void Reply(Network::DatagramLink::_Handle* link, Network::Endpoint::_Handle* const sender, Block* datagram,
    unsigned int size, void* userData)
{
    const Clock::time_point arrival = Clock::now();
    auto& pinger = *static_cast<Pinger*>(userData);
    {
        std::lock_guard<std::mutex> guard(pinger.lock);
        // A late reply to an earlier ping, or a datagram that is not an intact reply,
        // answers nothing.
        const std::vector<unsigned char> expected = Payload(pinger.awaited, pinger.size);
        if (!pinger.answered && size == pinger.size && std::memcmp(datagram, expected.data(), size) == 0) {
            pinger.answered = true;
            pinger.arrival = arrival;
            Network::Endpoint::GetIPAddress(sender, pinger.from, sizeof(pinger.from));
            Network::Endpoint::GetPort(sender, &pinger.fromPort);
            pinger.replied.notify_all();
        }
    }
    Network::DatagramLink::Recv(link, MaxDatagram);
}

int Usage()
{
    std::fprintf(stderr, "usage: udp_ping [HOST PORT] [--count N] [--size S]   (S from 4 to 65507)\n");
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    const char* host = "127.0.0.1";
    unsigned long port = 0, count = 5, size = 64;
    int first = 1;
    if (argc >= 3 && argv[1][0] != '-') {
        host = argv[1];
        if (!Example::ParseNumber(argv[2], 65535, &port) || port == 0)
            return Usage();
        first = 3;
    }
    for (int i = first; i < argc; ++i) {
        unsigned long* value = std::strcmp(argv[i], "--count") == 0 ? &count
            : std::strcmp(argv[i], "--size") == 0                   ? &size
                                                                    : nullptr;
        if (value == nullptr || ++i == argc || !Example::ParseNumber(argv[i], 1000000, value))
            return Usage();
    }
    if (count == 0 || size < 4 || size > 65507)
        return Usage();

    ThreadPool::_Handle* pool = ThreadPool::CreateHandle(2);
    if (pool == nullptr) {
        std::fprintf(stderr, "udp_ping: no thread pool\n");
        return 1;
    }
    // Without a target, an echo of our own on a port the system picks, bound at once
    // so that it can receive before it has sent anything.
    Network::DatagramLink::_Handle* echo = nullptr;
    if (port == 0) {
        echo = Network::DatagramLink::CreateHandle(pool);
        Network::DatagramLink::SetOnReceived(echo, Echo, nullptr);
        if (!Network::DatagramLink::StartOnAnyPort(echo) || (port = Network::DatagramLink::GetLocalPort(echo)) == 0
            || !Network::DatagramLink::Recv(echo, MaxDatagram)) {
            std::fprintf(stderr, "udp_ping: cannot start the echo: %s\n", Example::LastErrorName());
            Network::DatagramLink::DestroyHandle(echo);
            ThreadPool::DestroyHandle(pool);
            return 1;
        }
        std::printf("echo listening on 0.0.0.0:%lu\n", port);
    }

    // The pinger takes whatever local port the system gives it on its first send.
    Pinger pinger;
    pinger.size = static_cast<unsigned int>(size);
    Network::Endpoint::_Handle* target
        = Network::Endpoint::CreateHandle(host, static_cast<unsigned short>(port), Network::IP::Version::IPv4);
    Network::DatagramLink::_Handle* link = Network::DatagramLink::CreateHandle(pool);
    Network::DatagramLink::SetOnReceived(link, Reply, &pinger);
    bool ok = Network::DatagramLink::Start(link, 0);
    if (!ok)
        std::fprintf(stderr, "udp_ping: cannot start the pinger: %s\n", Example::LastErrorName());

    unsigned long received = 0;
    double totalUs = 0, minUs = 0, maxUs = 0;
    for (unsigned int sequence = 1; ok && sequence <= count; ++sequence) {
        const std::vector<unsigned char> payload = Payload(sequence, pinger.size);
        {
            std::lock_guard<std::mutex> guard(pinger.lock);
            pinger.awaited = sequence;
            pinger.answered = false;
        }
        const Clock::time_point sent = Clock::now();
        if (!Network::DatagramLink::Send(link, target, payload.data(), pinger.size)) {
            std::fprintf(stderr, "udp_ping: cannot send to %s:%lu: %s\n", host, port, Example::LastErrorName());
            ok = false;
            break;
        }
        // The first receive is posted after the first send, which gives the link its port.
        if (sequence == 1 && !Network::DatagramLink::Recv(link, MaxDatagram)) {
            std::fprintf(stderr, "udp_ping: cannot receive: %s\n", Example::LastErrorName());
            ok = false;
            break;
        }

        std::unique_lock<std::mutex> guard(pinger.lock);
        if (!pinger.replied.wait_for(guard, ReplyTimeout, [&] { return pinger.answered; })) {
            std::printf("seq=%u: no reply within %lld s\n", sequence, static_cast<long long>(ReplyTimeout.count()));
            continue;
        }
        const double us = std::chrono::duration<double, std::micro>(pinger.arrival - sent).count();
        std::printf(
            "%u bytes from %s:%u: seq=%u time=%.1f us\n", pinger.size, pinger.from, pinger.fromPort, sequence, us);
        minUs = received == 0 || us < minUs ? us : minUs;
        maxUs = us > maxUs ? us : maxUs;
        totalUs += us;
        ++received;
    }
    std::printf("%lu sent, %lu received", count, received);
    if (received > 0)
        std::printf(", round trip min/avg/max = %.1f/%.1f/%.1f us", minUs, totalUs / received, maxUs);
    std::printf("\n");

    // Each DestroyHandle waits until the link's receives have ended and its callbacks
    // have returned; then the endpoint and the pool can go.
    Network::DatagramLink::DestroyHandle(link);
    Network::DatagramLink::DestroyHandle(echo);
    Network::Endpoint::DestroyHandle(target);
    ThreadPool::DestroyHandle(pool);
    return ok && received == count ? 0 : 1;
}
