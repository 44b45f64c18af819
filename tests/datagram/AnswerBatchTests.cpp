// Answers sent from a received callback to a peer the link has written to before wait
// on Linux to be written together once the callback's worker has run what it had
// queued, those to one peer with one call. What the peer gets must be what it would get
// from sends written one by one: every datagram, whole, in its own size and in the
// order sent, also when the callback then stops or destroys the link, or blocks.
#include <functional>
#include <memory>
#include <mutex>

#include "DatagramTestSupport.h"
#include "Network/DatagramLinkExtensions.h"

namespace Halvrin::Testing::Datagram {
namespace {

// Datagram `index` of a sequence: its index in the first two bytes, then bytes that
// depend on the index and the place.
std::string Numbered(unsigned int index, unsigned int size)
{
    std::string data(size, '\0');
    for (unsigned int i = 0; i < size; ++i)
        data[i] = static_cast<char>(i < 2 ? (index >> (8 * i)) & 0xFF : (index * 31 + i * 7) & 0xFF);
    return data;
}

class AnswerBatchTest : public DatagramTest {
protected:
    void SetUp() override
    {
        DatagramTest::SetUp();
        // Set once, before any callback can run; what it does is swapped under a lock.
        collector.then = [this](DL::_Handle* self, const Received& item) {
            Answer answer;
            {
                std::lock_guard<std::mutex> guard(answerLock_);
                answer = answer_;
            }
            if (answer)
                answer(self, item);
        };
        StartLink();
    }

    void StartLink()
    {
        link = NewLink();
        ASSERT_TRUE(collector.Register(link));
        ASSERT_TRUE(DL::StartOnAnyPort(link));
        port = DL::GetLocalPort(link);
        ASSERT_TRUE(DL::Recv(link, 65507));
    }

    using Answer = std::function<void(DL::_Handle*, const Received&)>;
    // What the callback does from the next datagram on.
    void AnswerWith(Answer answer)
    {
        std::lock_guard<std::mutex> guard(answerLock_);
        answer_ = std::move(answer);
    }

    void TearDown() override
    {
        if (link != nullptr)
            DL::DestroyHandle(link);
        EXPECT_TRUE(Eventually([&] { return BlocksInUse() == 0; }));
        DatagramTest::TearDown();
    }

    // Makes the peer one the link has written to, at `size` bytes: the peer sends, the
    // callback answers with that many bytes and posts the next receive.
    void Introduce(PlainPeer& peer, unsigned int size)
    {
        AnswerWith([size](DL::_Handle* self, const Received& item) {
            const LoopbackEndpoint to(item.senderPort);
            const std::string answer = Numbered(0xFFFF, size);
            EXPECT_TRUE(DL::Send(self, to.Get(), answer.data(), size));
            EXPECT_TRUE(DL::Recv(self, 65507));
        });
        SendToLink(peer, "hello");
        std::string got;
        unsigned short from = 0;
        ASSERT_TRUE(peer.Receive(got, from));
        EXPECT_EQ(got, Numbered(0xFFFF, size));
        WaitForCallbacks();
    }

    void SendToLink(PlainPeer& peer, const char* text)
    {
        ASSERT_TRUE(peer.SendTo(port, text));
        ++sentToLink_;
    }

    // Returns once the callback of every datagram sent to the link has returned, so
    // that what its answer refers to may go.
    void WaitForCallbacks() { ASSERT_TRUE(collector.signal.WaitFor(sentToLink_)); }

    // Checks that the peer gets datagram i of `sizes` as the i-th, whole.
    static void ExpectSequence(PlainPeer& peer, const std::vector<unsigned int>& sizes)
    {
        for (unsigned int i = 0; i < sizes.size(); ++i) {
            SCOPED_TRACE("datagram " + std::to_string(i));
            std::string got;
            unsigned short from = 0;
            ASSERT_TRUE(peer.Receive(got, from));
            EXPECT_EQ(got.size(), sizes[i]);
            EXPECT_TRUE(got == Numbered(i, sizes[i]));
        }
    }

    // Sends datagram i of `sizes` to `peerPort` for every i, from within the callback.
    static void SendSequence(DL::_Handle* self, unsigned short peerPort, const std::vector<unsigned int>& sizes)
    {
        const LoopbackEndpoint to(peerPort);
        for (unsigned int i = 0; i < sizes.size(); ++i) {
            const std::string data = Numbered(i, sizes[i]);
            EXPECT_TRUE(DL::Send(self, to.Get(), data.data(), sizes[i]));
        }
    }

    DL::_Handle* link = nullptr;
    unsigned short port = 0;
    Collector collector;

private:
    int sentToLink_ = 0;
    std::mutex answerLock_;
    Answer answer_;
};

std::vector<unsigned int> Repeated(unsigned int size, unsigned int count)
{
    return std::vector<unsigned int>(count, size);
}

// The sizes cover runs the system cuts from one write (equal sizes, a shorter last one),
// runs that end at a longer datagram, and runs longer than one write may carry.
TEST_F(AnswerBatchTest, AnswersOfOneCallbackArriveWholeAndInOrder)
{
    const struct {
        const char* name;
        unsigned int introduced; // the size the link wrote to the peer before
        std::vector<unsigned int> sizes;
    } rows[] = {
        { "equal small datagrams", 512, Repeated(512, 40) },
        { "more than one write carries", 1400, Repeated(1400, 60) },
        { "large datagrams", 8192, Repeated(8192, 10) },
        { "shorter and longer ones between", 2000, { 512, 512, 100, 512, 512, 2000, 2000, 7, 1, 1, 300, 300, 300 } },
        { "larger than the peer took before", 64, { 64, 64, 1000, 64, 64, 1000, 1000 } },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        PlainPeer peer;
        Introduce(peer, row.introduced);
        const std::vector<unsigned int> sizes = row.sizes;
        const unsigned short peerPort = peer.Port();
        AnswerWith([&sizes, peerPort](DL::_Handle* self, const Received&) {
            SendSequence(self, peerPort, sizes);
            EXPECT_TRUE(DL::Recv(self, 65507));
        });
        SendToLink(peer, "go");
        ExpectSequence(peer, sizes);
        WaitForCallbacks();
    }
}

// Answers to two peers that interleave: each peer gets its own, in its order.
TEST_F(AnswerBatchTest, InterleavedAnswersToTwoPeersKeepEachPeersOrder)
{
    PlainPeer first;
    PlainPeer second;
    Introduce(first, 600);
    Introduce(second, 600);
    const std::vector<unsigned int> sizes = Repeated(600, 30);
    const unsigned short firstPort = first.Port();
    const unsigned short secondPort = second.Port();
    AnswerWith([&](DL::_Handle* self, const Received&) {
        const LoopbackEndpoint toFirst(firstPort);
        const LoopbackEndpoint toSecond(secondPort);
        for (unsigned int i = 0; i < sizes.size(); ++i) {
            const std::string data = Numbered(i, sizes[i]);
            EXPECT_TRUE(DL::Send(self, toFirst.Get(), data.data(), sizes[i]));
            EXPECT_TRUE(DL::Send(self, toSecond.Get(), data.data(), sizes[i]));
        }
        EXPECT_TRUE(DL::Recv(self, 65507));
    });
    SendToLink(first, "go");
    ExpectSequence(first, sizes);
    ExpectSequence(second, sizes);
    WaitForCallbacks();
}

// A callback that answers and then stops or destroys its link: the answers still go out.
TEST_F(AnswerBatchTest, AnswersLeaveWhenTheCallbackThenEndsTheLink)
{
    const struct {
        const char* name;
        bool destroy;
    } rows[] = { { "Stop", false }, { "DestroyHandle", true } };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        if (link == nullptr)
            StartLink();
        PlainPeer peer;
        Introduce(peer, 512);
        const std::vector<unsigned int> sizes = Repeated(512, 12);
        const unsigned short peerPort = peer.Port();
        const bool destroy = row.destroy;
        AnswerWith([&sizes, peerPort, destroy](DL::_Handle* self, const Received&) {
            SendSequence(self, peerPort, sizes);
            if (destroy)
                DL::DestroyHandle(self);
            else
                EXPECT_TRUE(DL::Stop(self));
        });
        SendToLink(peer, "go");
        ExpectSequence(peer, sizes);
        WaitForCallbacks();
        AnswerWith(nullptr);
        // Destroying a stopped link waits for its callback to end.
        if (!destroy)
            DL::DestroyHandle(link);
        link = nullptr;
    }
}

// A callback that answers and then blocks: the answer leaves meanwhile, as it would
// have had it been written at once.
TEST_F(AnswerBatchTest, AnAnswerLeavesWhileItsCallbackBlocks)
{
    PlainPeer peer;
    Introduce(peer, 512);
    auto released = std::make_shared<Signal>();
    const unsigned short peerPort = peer.Port();
    AnswerWith([released, peerPort](DL::_Handle* self, const Received&) {
        SendSequence(self, peerPort, Repeated(512, 3));
        EXPECT_TRUE(released->WaitFor());
    });
    SendToLink(peer, "go");
    ExpectSequence(peer, Repeated(512, 3));
    released->Notify();
    WaitForCallbacks();
}

} // namespace
} // namespace Halvrin::Testing::Datagram
