// Stop and DestroyHandle called from within the link's own received callback: they
// cannot wait for the operations in flight (the calling callback is one of them), so
// they return at once; nothing that completes later may reach the destroyed link.
#include "DatagramTestSupport.h"

namespace Halvrin::Testing::Datagram {
namespace {

class CallbackStopTest : public DatagramTest {
protected:
    // Starts `link` and gives its unbound socket a port by sending once.
    unsigned short StartAndBind(DL::_Handle* link)
    {
        EXPECT_TRUE(DL::Start(link, 0));
        return PortFromFirstSend(link);
    }
};

TEST_F(CallbackStopTest, StopFromTheCallbackReturnsAtOnceAndTheLinkStartsAgain)
{
    DL::_Handle* link = NewLink();
    Collector collector;
    ASSERT_TRUE(collector.Register(link));
    std::atomic<int> stopResult { -1 };
    std::atomic<unsigned int> stopCode { 0 };
    collector.then = [&](DL::_Handle* self, const Received&) {
        stopResult = DL::Stop(self) ? 1 : 0;
        stopCode = Diagnostics::GetLastError();
    };
    const unsigned short port = StartAndBind(link);
    for (int i = 0; i < 4; ++i)
        ASSERT_TRUE(DL::Recv(link, 64));
    PlainPeer peer;
    ASSERT_TRUE(peer.SendTo(port, "stop"));
    ASSERT_TRUE(collector.signal.WaitFor(1)) << "Stop inside the callback did not return";
    EXPECT_EQ(stopResult.load(), 1);
    EXPECT_EQ(stopCode.load(), ErrorCode::Success);
    // The three receives cut off by the close still complete, delivering nothing.
    EXPECT_TRUE(Eventually([&] { return BlocksInUse() == 0; }));
    EXPECT_EQ(collector.signal.Count(), 1);

    collector.then = nullptr;
    const unsigned short newPort = StartAndBind(link);
    ASSERT_TRUE(DL::Recv(link, 64));
    ASSERT_TRUE(peer.SendTo(newPort, "again"));
    ASSERT_TRUE(collector.signal.WaitFor(2));
    EXPECT_EQ(collector.Items().back().data, "again");
    DL::DestroyHandle(link);
    EXPECT_EQ(BlocksInUse(), 0);
}

TEST_F(CallbackStopTest, DestroyFromTheCallbackWithReceivesOutstanding)
{
    DL::_Handle* link = NewLink();
    Collector collector;
    ASSERT_TRUE(collector.Register(link));
    std::atomic<bool> destroyed { false };
    Signal destroyReturned;
    collector.then = [&](DL::_Handle* self, const Received&) {
        if (destroyed.exchange(true))
            return;
        DL::DestroyHandle(self);
        EXPECT_EQ(Diagnostics::GetLastError(), ErrorCode::Success);
        destroyReturned.Notify();
    };
    const unsigned short port = StartAndBind(link);
    for (int i = 0; i < 8; ++i)
        ASSERT_TRUE(DL::Recv(link, 64));
    PlainPeer peer;
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(peer.SendTo(port, "d" + std::to_string(i)));
    ASSERT_TRUE(destroyReturned.WaitFor(1)) << "DestroyHandle inside the callback did not return";
    // Every receive ends, those cut off by the close without reaching the gone link.
    EXPECT_TRUE(Eventually([&] { return BlocksInUse() == 0; }));
    EXPECT_LE(collector.signal.Count(), 3);
}

// While one callback destroys the link, another callback of the same link is still
// running on another thread with the handle: the handle stays valid for it, refuses
// further work, and the link ends when that callback returns.
TEST_F(CallbackStopTest, DestroyFromTheCallbackKeepsTheHandleForCallbacksStillRunning)
{
    DL::_Handle* link = NewLink();
    Collector collector;
    ASSERT_TRUE(collector.Register(link));
    std::atomic<int> inside { 0 };
    std::atomic<bool> secondInside { false };
    std::atomic<bool> destroyed { false };
    std::atomic<int> recvAfterDestroy { -1 };
    std::atomic<unsigned int> recvCode { 0 };
    std::atomic<unsigned int> startCode { 0 };
    collector.then = [&](DL::_Handle* self, const Received&) {
        if (inside.fetch_add(1) == 0) {
            EXPECT_TRUE(Eventually([&] { return secondInside.load(); })) << "no second callback ran alongside";
            DL::DestroyHandle(self);
            destroyed = true;
        } else {
            secondInside = true;
            EXPECT_TRUE(Eventually([&] { return destroyed.load(); }));
            recvAfterDestroy = DL::Recv(self, 64) ? 1 : 0;
            recvCode = Diagnostics::GetLastError();
            DL::Start(self, 0);
            startCode = Diagnostics::GetLastError();
        }
    };
    const unsigned short port = StartAndBind(link);
    ASSERT_TRUE(DL::Recv(link, 64));
    ASSERT_TRUE(DL::Recv(link, 64));
    PlainPeer peer;
    ASSERT_TRUE(peer.SendTo(port, "one"));
    ASSERT_TRUE(peer.SendTo(port, "two"));
    ASSERT_TRUE(collector.signal.WaitFor(2));
    EXPECT_EQ(recvAfterDestroy.load(), 0);
    EXPECT_EQ(recvCode.load(), ErrorCode::NotStarted);
    EXPECT_EQ(startCode.load(), ErrorCode::Failed);
    EXPECT_TRUE(Eventually([&] { return BlocksInUse() == 0; }));
}

// A link stopped from its callback may still have records finishing; destroying it
// from the test thread waits for them.
TEST_F(CallbackStopTest, DestroyAfterAStopFromTheCallbackWaitsForWhatIsLeft)
{
    DL::_Handle* link = NewLink();
    Collector collector;
    ASSERT_TRUE(collector.Register(link));
    collector.then = [](DL::_Handle* self, const Received&) { DL::Stop(self); };
    const unsigned short port = StartAndBind(link);
    for (int i = 0; i < 16; ++i)
        ASSERT_TRUE(DL::Recv(link, 64));
    PlainPeer peer;
    ASSERT_TRUE(peer.SendTo(port, "stop"));
    ASSERT_TRUE(collector.signal.WaitFor(1));
    DL::DestroyHandle(link);
    EXPECT_EQ(BlocksInUse(), 0);
}

} // namespace
} // namespace Halvrin::Testing::Datagram
