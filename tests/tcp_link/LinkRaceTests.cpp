// Send, Recv and Close racing each other from several threads. Run under the thread
// sanitizer, this is where a missing lock or a lock taken out of order shows.
#include <random>

#include "LinkFixture.h"

namespace Halvrin::Network::LinkTests {
namespace {

TEST_F(LinkTest, SendAndRecvRaceCloseFromSeveralThreads)
{
    for (const bool withChain : { false, true }) {
        SCOPED_TRACE(withChain ? "with a chain" : "without a chain");
        PassingChain& chain = chain_;
        chain.Reset();
        owner_.filterChain = withChain ? &chain : nullptr;
        // The peer keeps receiving, and sends back, so completions of both kinds run
        // on the pool while the race goes on.
        whenReceived = [](ILink* link) {
            link->Recv(512);
            link->Send("back", 4u);
        };
        for (int round = 0; round < 8; ++round) {
            const LinkPair pair = OpenPair();
            ILink* const client = pair.client;
            ILink* const server = pair.server;
            for (ILink* link : { client, server })
                for (int i = 0; i < 3; ++i)
                    ASSERT_TRUE(link->Recv(512));

            std::atomic<bool> go { false };
            std::atomic<int> closes { 0 };
            std::atomic<int> wrongResults { 0 };
            std::vector<std::thread> threads;
            for (int t = 0; t < 4; ++t) {
                threads.emplace_back([&, t] {
                    std::mt19937 random(round * 10 + t);
                    while (!go.load()) { }
                    for (int i = 0; i < 300; ++i) {
                        if (random() % 2 == 0) {
                            if (!client->Send("payload", 7u) || Diagnostics::GetLastError() != ErrorCode::Success)
                                wrongResults.fetch_add(1);
                        } else if (!client->Recv(64) && Diagnostics::GetLastError() != ErrorCode::NotStarted) {
                            wrongResults.fetch_add(1);
                        }
                        if (i == 100 + 50 * t && client->Close())
                            closes.fetch_add(1);
                    }
                });
            }
            go = true;
            for (std::thread& thread : threads)
                thread.join();
            EXPECT_EQ(closes.load(), 1);
            EXPECT_EQ(wrongResults.load(), 0);
            ASSERT_TRUE(WaitClosed(client));
            ASSERT_TRUE(WaitClosed(server));
            EXPECT_EQ(Closed(client), 1);
            EXPECT_EQ(Closed(server), 1);
        }
        EXPECT_TRUE(tracker_.Wait(static_cast<unsigned int>(Limit().count())));
    }
}

} // namespace
} // namespace Halvrin::Network::LinkTests
