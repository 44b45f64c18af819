// Two links whose owner has a filter chain, each sending to the other from where its
// own lock is held: from their received callbacks (a relay, a chat room), and from
// test threads that hold one link's read stream while they send on the other. Every
// callback holds its link's lock and a filtered send needs the lock of the link it
// sends on, so neither side may wait for the other. The watchdog ends the run should
// they; the relayed streams must arrive whole and in order.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "Network/Acceptor.h"
#include "Network/Filter.h"
#include "Network/FilterChain.h"
#include "Network/Link.h"
#include "Network/LinkExtensions.h"
#include "Platform/Sockets.h"
#include "Reliability.h"
#include "System/Diagnostics.h"
#include "System/SmartHeap.h"
#include "System/Stream.h"
#include "System/ThreadPool.h"
#include "Watchdog.h"

namespace Halvrin::Testing::Races {
namespace {

namespace Net = ::Halvrin::Network;
namespace Link = Net::Link;
namespace Acceptor = Net::Acceptor;
namespace Filter = Net::Filter;
namespace FilterChain = Net::FilterChain;
namespace Sockets = ::Halvrin::Platform::Sockets;
namespace SmartHeap = ::Halvrin::System::SmartHeap;
namespace Stream = ::Halvrin::System::Stream;
namespace ThreadPool = ::Halvrin::System::Threading::ThreadPool;
namespace Reliability = Testing::Reliability;

Sockets::sockaddr_in Loopback(unsigned short port)
{
    Sockets::sockaddr_in address {};
    address.sin_family = Sockets::AF_INET;
    address.sin_port = Sockets::htons(port);
    address.sin_addr.s_addr = Sockets::htonl(Sockets::INADDR_LOOPBACK);
    return address;
}

unsigned short FreeTcpPort()
{
    Sockets::SOCKET probe = Sockets::WSASocketW(Sockets::AF_INET, Sockets::SOCK_STREAM, 0, nullptr, 0, 0);
    Sockets::sockaddr_in address = Loopback(0);
    Sockets::bind(probe, reinterpret_cast<const Sockets::sockaddr*>(&address), sizeof(address));
    int length = sizeof(address);
    Sockets::getsockname(probe, reinterpret_cast<Sockets::sockaddr*>(&address), &length);
    Sockets::closesocket(probe);
    return Sockets::ntohs(address.sin_port);
}

// The two server links of the pair, in the order they were accepted, and the relay's
// figures.
struct Pair {
    Watchdog* watchdog = nullptr;
    std::atomic<Link::_Handle*> links[2] { nullptr, nullptr };
    std::atomic<int> slots { 0 };
    std::atomic<int> accepted { 0 };
    std::atomic<long long> relayed { 0 };
    std::atomic<long long> hookedSends { 0 };
    // Whether the received callbacks pass what they read on to the other link.
    bool relay = true;

    Link::_Handle* Other(Link::_Handle* link) const { return links[0] == link ? links[1].load() : links[0].load(); }
};

void PassSend(Filter::_Handle* previous, Link::_Handle* link, SmartHeap::_Block* block, unsigned int size, void* data)
{
    static_cast<Pair*>(data)->hookedSends.fetch_add(1, std::memory_order_relaxed);
    Filter::DoOnSend(previous, link, block, size);
}

void PassReceived(Filter::_Handle* next, Link::_Handle* link, SmartHeap::_Block* block, unsigned int size, void*)
{
    Filter::DoOnReceived(next, link, block, size);
}

void PassOpened(Filter::_Handle* next, Link::_Handle* link, void*)
{
    Filter::DoOnLinkOpened(next, link);
}

void OnAccepted(Acceptor::_Handle*, Link::_Handle* link, void* data)
{
    auto* pair = static_cast<Pair*>(data);
    const int index = pair->slots.fetch_add(1);
    if (index < 2) {
        Link::AddRef(link);
        pair->links[index] = link;
    }
    Link::Recv(link, 4096);
    // Counted once the link is stored: a test that sees the count finds the link.
    pair->accepted.fetch_add(1);
}

// Reads what arrived and sends it on to the other link, still inside this link's
// callback and so with this link's lock held.
void OnReceived(Acceptor::_Handle*, Link::_Handle* link, void* data)
{
    auto* pair = static_cast<Pair*>(data);
    char buffer[4096];
    Stream::_Handle* stream = Link::LockReadStream(link);
    const unsigned int size = Stream::Read(stream, buffer, sizeof(buffer));
    Link::UnlockReadStream(link);
    Link::_Handle* other = pair->Other(link);
    if (pair->relay && other != nullptr && size > 0) {
        Watchdog::Call mark(pair->watchdog->SlotOfThisThread("pool thread"), "Link::Send to the other link");
        Link::Send(other, buffer, size);
        pair->relayed.fetch_add(size);
    }
    Link::Recv(link, 4096);
}

void OnClosed(Acceptor::_Handle*, Link::_Handle*, void*) { }

// Reads `expected` bytes of a counting stream of 4-byte numbers from `client`; the
// number of bytes that arrived in order.
long long ReadCounting(Sockets::SOCKET client, long long expected)
{
    std::vector<unsigned char> pending;
    unsigned int next = 0;
    long long inOrder = 0;
    char buffer[65536];
    while (inOrder < expected) {
        const int n = Sockets::recv(client, buffer, sizeof(buffer), 0);
        if (n <= 0)
            break;
        pending.insert(pending.end(), buffer, buffer + n);
        std::size_t used = 0;
        for (; used + 4 <= pending.size(); used += 4) {
            unsigned int value = 0;
            std::memcpy(&value, pending.data() + used, 4);
            if (value != next)
                return inOrder;
            ++next;
            inOrder += 4;
        }
        pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(used));
    }
    return inOrder;
}

class CrossLinkSendTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        pair.watchdog = &watchdog;
        pool = ThreadPool::CreateHandle(4);
        ASSERT_NE(pool, nullptr);
        filter = Filter::CreateHandle();
        Filter::DataCallback send = &PassSend;
        Filter::DataCallback received = &PassReceived;
        Filter::LinkCallback opened = &PassOpened;
        Filter::SetOnSend(filter, send, &pair);
        Filter::SetOnReceived(filter, received, &pair);
        Filter::SetOnLinkOpened(filter, opened, &pair);
        chain = FilterChain::CreateHandle();
        ASSERT_TRUE(FilterChain::Add(chain, "pass", filter));
        acceptor = Acceptor::CreateHandle(pool, chain);
        void (*accepted)(Acceptor::_Handle*, Link::_Handle*, void*) = &OnAccepted;
        void (*received2)(Acceptor::_Handle*, Link::_Handle*, void*) = &OnReceived;
        void (*closed)(Acceptor::_Handle*, Link::_Handle*, void*) = &OnClosed;
        Acceptor::SetOnAccepted(acceptor, accepted, &pair);
        Acceptor::SetOnReceived(acceptor, received2, &pair);
        Acceptor::SetOnClosed(acceptor, closed, &pair);
        const unsigned short port = FreeTcpPort();
        ASSERT_TRUE(Acceptor::AddBinding(acceptor, "127.0.0.1", port, true));
        ASSERT_TRUE(Acceptor::Start(acceptor));
        for (Sockets::SOCKET& client : clients) {
            client = Sockets::WSASocketW(Sockets::AF_INET, Sockets::SOCK_STREAM, 0, nullptr, 0, 0);
            const Sockets::sockaddr_in address = Loopback(port);
            ASSERT_EQ(
                Sockets::connect(client, reinterpret_cast<const Sockets::sockaddr*>(&address), sizeof(address)), 0);
            // One at a time, so that links[i] is the server end of clients[i].
            const int before = static_cast<int>(&client - clients);
            ASSERT_TRUE(Eventually([&] { return pair.accepted.load() == before + 1; }));
        }
    }

    void TearDown() override
    {
        for (Sockets::SOCKET client : clients)
            if (client != Sockets::INVALID_SOCKET)
                Sockets::closesocket(client);
        {
            Watchdog::Call mark(watchdog.SlotOfThisThread("main thread"), "Acceptor::DestroyHandle");
            Acceptor::DestroyHandle(acceptor);
        }
        for (auto& link : pair.links)
            if (link != nullptr)
                Link::Release(link);
        ThreadPool::DestroyHandle(pool);
        FilterChain::DestroyHandle(chain);
        Filter::DestroyHandle(filter);
    }

    Watchdog watchdog { "races" };
    Pair pair;
    ThreadPool::_Handle* pool = nullptr;
    Filter::_Handle* filter = nullptr;
    FilterChain::_Handle* chain = nullptr;
    Acceptor::_Handle* acceptor = nullptr;
    Sockets::SOCKET clients[2] { Sockets::INVALID_SOCKET, Sockets::INVALID_SOCKET };
};

// Both clients send a counting stream at once; each link's callback relays it to the
// other link, so both callbacks send into each other's link all the time.
TEST_F(CrossLinkSendTest, TwoLinksRelayingToEachOtherFromTheirCallbacks)
{
    const long long numbers = Reliability::Count(200000LL, 5000000LL);
    std::vector<std::thread> threads;
    long long arrived[2] = { 0, 0 };
    for (int k = 0; k < 2; ++k) {
        threads.emplace_back([&, k] {
            std::vector<unsigned int> chunk(1024);
            for (long long sent = 0; sent < numbers;) {
                const long long count = std::min<long long>(numbers - sent, static_cast<long long>(chunk.size()));
                for (long long i = 0; i < count; ++i)
                    chunk[static_cast<std::size_t>(i)] = static_cast<unsigned int>(sent + i);
                const int bytes = static_cast<int>(count * 4);
                const char* data = reinterpret_cast<const char*>(chunk.data());
                for (int done = 0; done < bytes;) {
                    const int n = Sockets::send(clients[k], data + done, bytes - done, 0);
                    if (n <= 0)
                        return;
                    done += n;
                }
                sent += count;
            }
        });
        // Each client reads what the other sent.
        threads.emplace_back([&, k] { arrived[k] = ReadCounting(clients[k], numbers * 4); });
    }
    for (std::thread& thread : threads)
        thread.join();
    Reliability::Figure(
        "cross-link relay", { { "bytes_relayed", pair.relayed.load() }, { "send_hooks", pair.hookedSends.load() } });
    EXPECT_EQ(arrived[0], numbers * 4) << "the stream relayed to the first client broke off or came out of order";
    EXPECT_EQ(arrived[1], numbers * 4) << "the stream relayed to the second client broke off or came out of order";
}

// Test threads hold one link's read stream, and so its lock, while they send on the
// other; received callbacks of both links run meanwhile and read their streams.
TEST_F(CrossLinkSendTest, ThreadsHoldingOneReadStreamSendOnTheOtherLink)
{
    pair.relay = false;
    const int rounds = Reliability::Count(20000, 500000);
    std::atomic<long long> sends { 0 };
    std::vector<std::thread> threads;
    for (int k = 0; k < 4; ++k) {
        threads.emplace_back([&, k] {
            Watchdog::Slot& slot = watchdog.SlotOfThisThread(k % 2 == 0 ? "test thread A" : "test thread B");
            Link::_Handle* held = pair.links[k % 2];
            Link::_Handle* other = pair.links[1 - k % 2];
            unsigned int number = 0;
            for (int i = 0; i < rounds; ++i) {
                Watchdog::Call mark(slot, "Link::Send to the other link, holding a read stream");
                Stream::_Handle* stream = Link::LockReadStream(held);
                Stream::Skip(stream, Stream::GetSize(stream));
                Link::Send(other, &number, sizeof(number));
                Link::UnlockReadStream(held);
                ++number;
                sends.fetch_add(1, std::memory_order_relaxed);
            }
        });
    }
    // The clients keep both links receiving, and read what is sent to them.
    std::atomic<bool> done { false };
    for (int k = 0; k < 2; ++k) {
        threads.emplace_back([&, k] {
            char buffer[4096] = {};
            while (!done.load())
                if (Sockets::send(clients[k], buffer, 64, 0) <= 0)
                    return;
        });
    }
    long long received[2] = { 0, 0 };
    const long long expected = 2LL * rounds * 4;
    for (int k = 0; k < 2; ++k) {
        threads.emplace_back([&, k] {
            char buffer[65536];
            while (received[k] < expected) {
                const int n = Sockets::recv(clients[k], buffer, sizeof(buffer), 0);
                if (n <= 0)
                    return;
                received[k] += n;
            }
        });
    }
    for (int k = 0; k < 4; ++k)
        threads[static_cast<std::size_t>(k)].join();
    for (std::size_t k = 6; k < threads.size(); ++k)
        threads[k].join();
    done = true;
    threads[4].join();
    threads[5].join();
    Reliability::Figure("cross-link sends holding a read stream", { { "sends", sends.load() } });
    EXPECT_EQ(received[0], expected);
    EXPECT_EQ(received[1], expected);
}

// A send handed over (its link's lock was busy, and the sender held another link's)
// is written before a CloseWhenSent that came after it, and a send after the
// CloseWhenSent is refused.
TEST_F(CrossLinkSendTest, ASendHandedOverIsWrittenBeforeALaterCloseWhenSent)
{
    pair.relay = false;
    Link::_Handle* const target = pair.links[0];
    Link::_Handle* const other = pair.links[1];
    Signal targetHeld;
    Signal letGo;
    std::thread holder([&] {
        Link::LockReadStream(target);
        targetHeld.Notify();
        letGo.WaitFor(1);
        Link::UnlockReadStream(target);
    });
    ASSERT_TRUE(targetHeld.WaitFor(1));

    const std::string handedOver = "handed over before the close";
    bool sent = false;
    std::thread sender([&] {
        // Holding the other link's lock, the send cannot wait for the target's.
        Link::LockReadStream(other);
        sent = Link::Send(target, handedOver.data(), static_cast<unsigned int>(handedOver.size()));
        Link::UnlockReadStream(other);
    });
    {
        Watchdog::Call mark(watchdog.SlotOfThisThread("main thread"), "waiting for a send handed over");
        sender.join();
    }
    EXPECT_TRUE(sent);
    EXPECT_TRUE(Link::CloseWhenSent(target));
    // Handed over after the CloseWhenSent: refused.
    unsigned int lateError = 0;
    std::thread lateSender([&] {
        Link::LockReadStream(other);
        sent = Link::Send(target, "late", 4u);
        lateError = System::Diagnostics::GetLastError();
        Link::UnlockReadStream(other);
    });
    lateSender.join();
    EXPECT_FALSE(sent);
    EXPECT_EQ(lateError, Net::ErrorCode::NotStarted);
    letGo.Notify();
    holder.join();
    EXPECT_FALSE(Link::Send(target, "late", 4u));
    EXPECT_EQ(System::Diagnostics::GetLastError(), Net::ErrorCode::NotStarted);

    // The client gets the bytes, then the end of the stream.
    std::string got;
    char buffer[256];
    for (;;) {
        const int n = Sockets::recv(clients[0], buffer, sizeof(buffer), 0);
        if (n <= 0)
            break;
        got.append(buffer, static_cast<std::size_t>(n));
    }
    EXPECT_EQ(got, handedOver);
}

} // namespace
} // namespace Halvrin::Testing::Races
