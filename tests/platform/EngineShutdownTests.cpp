// A stream socket shut down both ways leaves its poller: what waits on it is finished
// at the shutdown, and everything posted later finishes at once, each completion
// still once and on a pool thread.
#include "EngineFixture.h"

namespace Halvrin::Testing {
namespace {

TEST_F(EngineTest, ShutdownBothWaysFinishesWaitingReceivesWithTheEnd)
{
    SocketPair pair = SocketPair::Make();
    ASSERT_TRUE(Bind(pair.b));
    Signal done;
    std::vector<std::unique_ptr<TestOperation>> receives;
    ASSERT_TRUE(PostReceives(pair.b, 3, done, receives));
    ASSERT_EQ(Sockets::shutdown(pair.b, Sockets::SD_BOTH), 0);
    ASSERT_TRUE(done.WaitFor(3));
    for (auto& op : receives) {
        EXPECT_EQ(op->completions.load(), 1);
        EXPECT_EQ(op->bytes.load(), 0u);
        EXPECT_EQ(op->status.load(), 0u) << "the end of the stream, not a failure";
        EXPECT_TRUE(op->onPoolThread.load());
    }
    pair.Close();
}

TEST_F(EngineTest, AfterShutdownBothWaysReceivesReadWhatIsLeftThenTheEndAndSendsFail)
{
    SocketPair pair = SocketPair::Make();
    ASSERT_TRUE(Bind(pair.b));
    ASSERT_EQ(Sockets::send(pair.a, "left", 4, 0), 4);
    Sockets::WSAPOLLFD entry { pair.b, Sockets::POLLRDNORM, 0 };
    ASSERT_EQ(Sockets::WSAPoll(&entry, 1, static_cast<int>(Limit().count())), 1);
    ASSERT_EQ(Sockets::shutdown(pair.b, Sockets::SD_BOTH), 0);

    Signal done;
    auto first = MakeOperation(16, &done, 0);
    auto second = MakeOperation(16, &done, 1);
    ASSERT_TRUE(PostRecv(pair.b, *first));
    ASSERT_TRUE(PostRecv(pair.b, *second));
    ASSERT_TRUE(done.WaitFor(2));
    ASSERT_EQ(first->bytes.load(), 4u);
    EXPECT_EQ(std::string(first->buffer.data(), 4), "left");
    EXPECT_EQ(second->bytes.load(), 0u);
    EXPECT_EQ(second->status.load(), 0u);
    EXPECT_TRUE(second->onPoolThread.load());

    auto send = MakeOperation(8, &done, 2);
    EXPECT_FALSE(PostSend(pair.b, *send)) << "a send after the shutdown is refused at once";
    EXPECT_EQ(send->completions.load(), 0);
    pair.Close();
}

} // namespace
} // namespace Halvrin::Testing
