// A receive posted on a link takes its block only once its socket has data: an idle
// link holds none, and a block that cannot be had then closes the link as failed.
// Winsock fills a pending receive's buffer itself, so there the block is taken at the
// post and these cases do not apply.
#include "LinkFixture.h"
#include "Network/LinkExtensions.h"

namespace Halvrin::Network::LinkTests {
namespace {

#if !defined(_WIN32)

TEST_F(LinkTest, ReceivesPostedOnIdleLinksHoldNoBlockUntilDataArrives)
{
    constexpr int Links = 8;
    std::vector<SocketPair> sockets;
    std::vector<ILink*> links;
    for (int i = 0; i < Links; ++i) {
        sockets.push_back(MakeSocketPair());
        links.push_back(Open(sockets.back().client));
    }
    const long blocksBefore = Testing::LiveBlocks();
    for (ILink* link : links)
        ASSERT_TRUE(link->Recv(4096));
    EXPECT_EQ(Testing::LiveBlocks(), blocksBefore) << "an idle link's receive holds a block";

    for (int i = 0; i < Links; ++i) {
        const std::string text = "link " + std::to_string(i);
        ASSERT_EQ(Sockets::send(sockets[i].server, text.data(), static_cast<int>(text.size()), 0),
            static_cast<int>(text.size()));
    }
    for (int i = 0; i < Links; ++i) {
        ASSERT_TRUE(Eventually([&] { return Received(links[i]) == 1; })) << "link " << i;
        EXPECT_EQ(TakeStream(links[i]), "link " + std::to_string(i));
        EXPECT_EQ(Closed(links[i]), 0);
    }
    for (const SocketPair& pair : sockets)
        Sockets::closesocket(pair.server);
}

TEST_F(LinkTest, NoBlockWhenDataArrivesClosesTheLinkAsFailed)
{
    const SocketPair sockets = MakeSocketPair();
    ILink* link = Open(sockets.client);
    ASSERT_TRUE(link->Recv(100));
    // The next block anyone takes is the receive's, on the pool thread that finds the
    // data.
    Testing::FailNextAllocationsOnAnyThread(Testing::Heap::SmartHeap, 1);
    ASSERT_EQ(Sockets::send(sockets.server, "lost", 4, 0), 4);
    ASSERT_TRUE(WaitClosed(link));
    Testing::FailNextAllocationsOnAnyThread(Testing::Heap::SmartHeap, 0);
    EXPECT_EQ(static_cast<Link*>(link)->GetCloseReason(), Network::Link::CloseReason::Failed);
    EXPECT_EQ(Received(link), 0) << "nothing was received, so nothing was delivered";
    EXPECT_EQ(TakeStream(link), "");
    // The peer sees its connection end.
    char byte = 0;
    EXPECT_LE(Sockets::recv(sockets.server, &byte, 1, 0), 0);
    Sockets::closesocket(sockets.server);
}

#endif

} // namespace
} // namespace Halvrin::Network::LinkTests
