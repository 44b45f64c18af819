// Real TCP links whose events pass a filter chain: data turned by filters on the way
// in and out arrives whole and byte for byte, and the two paths that take a link's
// delivery lock and its send lock from different threads (a received callback that
// sends, an application that holds the read stream and sends) run hard without a
// deadlock. Under ThreadSanitizer these also check that the locks are always taken in
// one order.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "FilterHooks.h"
#include "FilteredLinkFixture.h"

namespace Halvrin::Network::Testing {
namespace {

using Bytes = std::vector<unsigned char>;

// Bytes 0..127 only, so that the test's own messages (128 and up) stay apart.
Bytes LowPattern(std::size_t size)
{
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<unsigned char>((i * 7 + i / 251) % 128);
    return bytes;
}

Bytes Xored(const Bytes& bytes, unsigned char key)
{
    Bytes turned(bytes);
    for (unsigned char& byte : turned)
        byte = static_cast<unsigned char>(byte ^ key);
    return turned;
}

// Runs `work` on threads of its own and waits for all of them with a time limit. A
// thread stuck past the limit is a deadlock that no join could end: the process
// stops with the message instead of hanging until the test runner kills it.
class Workers {
public:
    explicit Workers(const char* what)
        : what_(what)
    { }
    ~Workers()
    {
        for (std::thread& thread : threads_)
            thread.join();
    }

    void Start(std::function<void()> work)
    {
        threads_.emplace_back([this, work = std::move(work)] {
            work();
            done_.Notify();
        });
    }

    void WaitForAll()
    {
        if (!done_.WaitFor(static_cast<int>(threads_.size()), Limit(std::chrono::milliseconds(60000)))) {
            std::fprintf(
                stderr, "%s: %d of %zu threads still running; deadlocked\n", what_, done_.Count(), threads_.size());
            std::abort();
        }
    }

private:
    const char* what_;
    Signal done_;
    std::vector<std::thread> threads_;
};

class LinkThroughChain : public FilteredLinkFixture {
protected:
    // What the received hook took out of the read stream, in order.
    Bytes Received()
    {
        std::lock_guard<std::mutex> guard(receivedMutex_);
        return received_;
    }
    void Append(const Bytes& bytes)
    {
        std::lock_guard<std::mutex> guard(receivedMutex_);
        received_.insert(received_.end(), bytes.begin(), bytes.end());
    }
    std::size_t ReceivedSize()
    {
        std::lock_guard<std::mutex> guard(receivedMutex_);
        return received_.size();
    }

    static constexpr unsigned int RecvSize = 4096;

private:
    std::mutex receivedMutex_;
    Bytes received_;
};

TEST_F(LinkThroughChain, FiltersTurnTheDataBothWaysAndItArrivesWhole)
{
    // Received data passes "in", which turns it with 0x5A, then "out"; data to send
    // passes "out", which counts it and turns it with 0xA5, then "in". Neither filter
    // has a closed hook: the link must still finish closing (the fixture waits for it).
    FilterHooks::XorKey inKey { 0x5A };
    FilterHooks::SendCounter outCounter;
    outCounter.key = 0xA5;
    Filter::_Handle* in = NewFilter("in");
    Filter::_Handle* out = NewFilter("out");
    Filter::SetOnLinkOpened(in, &FilterHooks::PassOpened, nullptr);
    Filter::SetOnReceived(in, &FilterHooks::XorReceived, &inKey);
    Filter::SetOnSend(in, &FilterHooks::PassSend, nullptr);
    Filter::SetOnLinkOpened(out, &FilterHooks::PassOpened, nullptr);
    Filter::SetOnReceived(out, &FilterHooks::PassReceived, nullptr);
    Filter::SetOnSend(out, &FilterHooks::CountAndXorSend, &outCounter);

    onReceived_ = [this](Link::_Handle* link) {
        Append(TakeReadStream(link));
        Link::Recv(link, RecvSize);
    };
    OpenLink();
    ASSERT_TRUE(Link::Recv(link_, RecvSize));
    ASSERT_TRUE(Link::Recv(link_, RecvSize));

    const Bytes incoming = LowPattern(512 * 1024);
    std::thread peerWriter([&] { EXPECT_TRUE(PeerSendAll(Peer(), incoming.data(), incoming.size())); });

    // Sends of many sizes from this thread, read back at the peer.
    Bytes outgoing;
    unsigned long long sends = 0;
    for (std::size_t size = 1; outgoing.size() < 300 * 1024; size = size * 3 % 7919 + 1, ++sends) {
        const Bytes piece = LowPattern(size);
        ASSERT_TRUE(Link::Send(link_, piece.data(), static_cast<unsigned int>(piece.size())));
        outgoing.insert(outgoing.end(), piece.begin(), piece.end());
    }
    const Bytes atPeer = PeerReceive(Peer(), outgoing.size());
    peerWriter.join();

    EXPECT_TRUE(outgoing == Xored(atPeer, 0xA5)) << "the send filter's bytes did not arrive as turned";
    EXPECT_EQ(outCounter.calls.load(), sends);
    EXPECT_EQ(outCounter.bytes.load(), outgoing.size());

    ASSERT_TRUE(Halvrin::Testing::Eventually([&] { return ReceivedSize() >= incoming.size(); }))
        << ReceivedSize() << " of " << incoming.size() << " bytes received";
    EXPECT_TRUE(Received() == Xored(incoming, 0x5A)) << "the received filter's bytes did not arrive as turned";
}

TEST_F(LinkThroughChain, StoppedOpenedEventLeavesTheLinkToCloseUnreported)
{
    // Received and closed hooks only: every opened event stops at this filter.
    Filter::_Handle* filter = NewFilter("gate");
    Filter::SetOnReceived(filter, &FilterHooks::PassReceived, nullptr);
    Filter::SetOnLinkClosed(filter, &FilterHooks::PassClosed, nullptr);
    OpenLink(false);

    // Nobody kept the link, so it went away, closing its socket and leaving the
    // tracker; the owner never heard of it.
    ASSERT_TRUE(AllLinksGone()) << "a link whose opened event stopped was never taken down";
    EXPECT_EQ(PeerReceive(Peer(), 1).size(), 0u) << "the peer's connection was not closed";
    EXPECT_EQ(opened_.Count(), 0);
    EXPECT_EQ(link_, nullptr);
}

TEST_F(LinkThroughChain, ReceivedCallbackSendsWhileOtherThreadsSendOnTheSameLink)
{
    FilterHooks::PassEverything(NewFilter("A"));
    FilterHooks::PassEverything(NewFilter("B"));

    // The received callback runs with the link's delivery lock held and echoes what it
    // reads, while application threads send on the same link: both take the delivery
    // lock before the send lock.
    onReceived_ = [](Link::_Handle* link) {
        const Bytes bytes = TakeReadStream(link);
        if (!bytes.empty())
            Link::Send(link, bytes.data(), static_cast<unsigned int>(bytes.size()));
        Link::Recv(link, RecvSize);
    };
    OpenLink();
    for (int i = 0; i < 4; ++i)
        ASSERT_TRUE(Link::Recv(link_, RecvSize));

    const Bytes echoed = LowPattern(256 * 1024);
    constexpr int senders = 4;
    constexpr int messagesEach = 2000;
    constexpr unsigned int messageSize = 32;
    const std::size_t expected = echoed.size() + std::size_t { senders } * messagesEach * messageSize;

    Bytes atPeer;
    {
        Workers workers("received callback sending against application senders");
        workers.Start([&] { EXPECT_TRUE(PeerSendAll(Peer(), echoed.data(), echoed.size())); });
        workers.Start([&] { atPeer = PeerReceive(Peer(), expected); });
        for (int sender = 0; sender < senders; ++sender) {
            workers.Start([this, sender] {
                const Bytes message(messageSize, static_cast<unsigned char>(0x80 | sender));
                for (int i = 0; i < messagesEach; ++i)
                    EXPECT_TRUE(Link::Send(link_, message.data(), messageSize));
            });
        }
        workers.WaitForAll();
    }

    ASSERT_EQ(atPeer.size(), expected);
    // The echo, taken out from between the application's messages, is the peer's data
    // in order; every message arrived whole.
    Bytes echo;
    int counts[senders] = {};
    for (std::size_t i = 0; i < atPeer.size(); ++i) {
        if (atPeer[i] < 0x80) {
            echo.push_back(atPeer[i]);
            continue;
        }
        const int sender = atPeer[i] & 0x7F;
        ASSERT_LT(sender, senders);
        ASSERT_LE(i + messageSize, atPeer.size());
        for (unsigned int j = 0; j < messageSize; ++j)
            ASSERT_EQ(atPeer[i + j], atPeer[i]) << "a message was cut at byte " << i + j;
        ++counts[sender];
        i += messageSize - 1;
    }
    EXPECT_TRUE(echo == echoed) << "the echo is not the peer's data in order";
    for (int sender = 0; sender < senders; ++sender)
        EXPECT_EQ(counts[sender], messagesEach) << "sender " << sender;
}

TEST_F(LinkThroughChain, ApplicationHoldingTheReadStreamSendsWhileDeliveriesRun)
{
    FilterHooks::PassEverything(NewFilter("A"));
    FilterHooks::PassEverything(NewFilter("B"));

    // Deliveries append to the read stream and ask for more; application threads take
    // the stream, send on the filtered link while they hold it, and consume a little.
    onReceived_ = [](Link::_Handle* link) { Link::Recv(link, RecvSize); };
    OpenLink();
    for (int i = 0; i < 4; ++i)
        ASSERT_TRUE(Link::Recv(link_, RecvSize));

    const Bytes incoming = LowPattern(256 * 1024);
    constexpr int readers = 4;
    constexpr unsigned int messageSize = 16;
    std::atomic<std::size_t> consumed { 0 };
    std::atomic<std::size_t> messages { 0 };
    Bytes taken; // appended while the stream is held, so in stream order

    {
        Workers workers("application holding the read stream against deliveries");
        workers.Start([&] { EXPECT_TRUE(PeerSendAll(Peer(), incoming.data(), incoming.size())); });
        for (int reader = 0; reader < readers; ++reader) {
            workers.Start([&, reader] {
                const Bytes message(messageSize, static_cast<unsigned char>(0x80 | reader));
                unsigned char buffer[512];
                while (consumed.load() < incoming.size()) {
                    System::Stream::_Handle* stream = Link::LockReadStream(link_);
                    ASSERT_NE(stream, nullptr);
                    EXPECT_TRUE(Link::Send(link_, message.data(), messageSize));
                    messages.fetch_add(1);
                    const unsigned int got = System::Stream::Read(stream, buffer, sizeof(buffer));
                    taken.insert(taken.end(), buffer, buffer + got);
                    consumed.fetch_add(got);
                    Link::UnlockReadStream(link_);
                    if (got == 0)
                        std::this_thread::yield(); // nothing there yet: let the deliveries in
                }
            });
        }
        workers.WaitForAll();
    }
    EXPECT_TRUE(taken == incoming) << "the read stream did not hold the peer's data in order";

    Bytes atPeer;
    {
        Workers peer("the peer reading the application's messages");
        peer.Start([&] { atPeer = PeerReceive(Peer(), messages.load() * messageSize); });
        peer.WaitForAll();
    }
    ASSERT_EQ(atPeer.size(), messages.load() * messageSize);
    for (std::size_t i = 0; i < atPeer.size(); i += messageSize) {
        for (unsigned int j = 1; j < messageSize; ++j)
            ASSERT_EQ(atPeer[i + j], atPeer[i]) << "a message was cut at byte " << i + j;
    }
}

} // namespace
} // namespace Halvrin::Network::Testing
