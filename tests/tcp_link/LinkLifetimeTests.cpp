// Opening, references, closing and destruction of a TCP link.
#include "LinkFixture.h"

namespace Halvrin::Network::LinkTests {
namespace {

// Puts links through real loopback connections and checks what is left of them: the logged events,
// the error code, the tracker and what the peer socket reads. Where an opening should succeed,
// Open or OpenPair returns once the owner's hook has registered the link; an opening that leaves
// no link is queued without them and judged by its key leaving the tracker. The owner record,
// chain, log and tracker serve all links of a test, so chain and steps are set before a link
// opens. Hooks run on pool threads, so tests wait with WaitClosed for the owner's count and with
// the tracker for the key.
unsigned int LastError()
{
    // Successful calls set Success as well, so read this straight after the call being checked,
    // before another link call replaces the value.
    return Diagnostics::GetLastError();
}

TEST_F(LinkTest, CountsReferencesAndTheLastReleaseDestroysTheLink)
{
    const SocketPair sockets = MakeSocketPair();
    // Built by hand, outside any owner: nobody else holds a reference.
    Link* link = Link::Create(sockets.client, &owner_, &tracker_);
    // The key is added by hand because Open is bypassed; without it the tracker would be empty
    // from the start and the wait below would prove nothing.
    tracker_.Add(sockets.client);
    // A new link starts at 0, so whoever creates it must take the first reference itself.
    EXPECT_EQ(link->GetRefCount(), 0);
    EXPECT_EQ(link->AddRef(), 1);
    EXPECT_EQ(LastError(), ErrorCode::Success);
    EXPECT_EQ(link->AddRef(), 2);
    EXPECT_EQ(link->Release(), 1);
    EXPECT_EQ(LastError(), ErrorCode::Success);
    // The count goes 0, 1, 2, 1, 0, and this last step destroys the link; the pointer must not be
    // used after it.
    EXPECT_EQ(link->Release(), 0);
    EXPECT_EQ(LastError(), ErrorCode::Success);
    // Destroyed without a close: its key is gone and its socket closed.
    EXPECT_TRUE(tracker_.Wait(0));
    char byte = 0;
    // A result of 0 is an orderly end of stream; a reset connection would give an error instead.
    EXPECT_EQ(Sockets::recv(sockets.server, &byte, 1, 0), 0) << "the peer did not see the connection end";
    Sockets::closesocket(sockets.server);
}

TEST_F(LinkTest, OpensAndClosesOnceEachWithTheOwnerToldBeforeTheChain)
{
    PassingChain& chain = chain_;
    chain.Reset();
    owner_.filterChain = &chain;
    const LinkPair pair = OpenPair();
    ILink* const client = pair.client;
    ILink* const server = pair.server;
    ASSERT_NE(client, nullptr);
    ASSERT_NE(server, nullptr);
    EXPECT_TRUE(Registered(client));

    EXPECT_TRUE(client->Close());
    EXPECT_EQ(LastError(), ErrorCode::Success);
    // A second close fails whether or not the notification has run yet.
    EXPECT_FALSE(client->Close());
    EXPECT_EQ(LastError(), ErrorCode::NotStarted);
    ASSERT_TRUE(WaitClosed(client));
    // The chain hears of the close after the owner, on the same pool thread; the
    // server's close is only started once that has happened, so that the two links'
    // events cannot interleave in the log.
    ASSERT_TRUE(Eventually([&] { return log_.Count("chain-closed") == 1; }));
    // The peer sees the end of the stream once it asks for data.
    ASSERT_TRUE(server->Recv(16));
    ASSERT_TRUE(WaitClosed(server));
    EXPECT_FALSE(client->Close());
    EXPECT_EQ(LastError(), ErrorCode::NotStarted);

    EXPECT_TRUE(tracker_.Wait(static_cast<unsigned int>(Limit().count())));
    // The program's close is announced to the chain once, before the socket closes;
    // the peer's end and the second Close are not.
    const std::vector<std::string> expected { "chain-opened", "opened", "chain-opened", "opened", "chain-closing",
        "closed", "chain-closed", "closed", "chain-closed" };
    EXPECT_EQ(log_.Events(), expected);
    EXPECT_EQ(Closed(client), 1);
    EXPECT_EQ(Closed(server), 1);
}

TEST_F(LinkTest, EmptyChainAndNoChainBehaveAlike)
{
    for (const bool withChain : { false, true }) {
        SCOPED_TRACE(withChain ? "with a chain" : "without a chain");
        PassingChain& chain = chain_;
        // Both passes share one chain, so its counts must go back to 0 for the expected 1 to mean
        // this pass alone.
        chain.Reset();
        owner_.filterChain = withChain ? &chain : nullptr;
        const LinkPair pair = OpenPair();
        ILink* const client = pair.client;
        ILink* const server = pair.server;
        ASSERT_TRUE(server->Recv(64));
        ASSERT_TRUE(client->Send("hello", 5));
        ASSERT_TRUE(Eventually([&] { return Received(server) == 1; }));
        EXPECT_EQ(TakeStream(server), "hello");
        // The first receive was used up by the five bytes. This one stays pending so that the
        // server notices the client's close and closes too.
        ASSERT_TRUE(server->Recv(64));
        EXPECT_EQ(chain.sends.load(), withChain ? 1 : 0);
        EXPECT_EQ(chain.receives.load(), withChain ? 1 : 0);
        EXPECT_TRUE(client->Close());
        ASSERT_TRUE(WaitClosed(server));
        ASSERT_TRUE(WaitClosed(client));
    }
}

TEST_F(LinkTest, EndpointsStayAndTheConfigurationFailsAfterClose)
{
    const SocketPair sockets = MakeSocketPair();
    ILink* client = Open(sockets.client);
    ILink* server = Open(sockets.server);

    ILinkConfig* config = client->GetConfig();
    ASSERT_NE(config, nullptr);
    EXPECT_TRUE(config->SetValue("TcpNoDelay", true));
    bool noDelay = false;
    EXPECT_TRUE(config->GetValue("TcpNoDelay", &noDelay));
    EXPECT_TRUE(noDelay);

    // Taken while the link is open, to compare with what the endpoint reports after the close.
    const unsigned short clientPort = client->GetLocalEndpoint()->GetPort();
    EXPECT_NE(clientPort, 0);
    EXPECT_EQ(server->GetRemoteEndpoint()->GetPort(), clientPort);
    EXPECT_EQ(client->GetRemoteEndpoint()->GetPort(), server->GetLocalEndpoint()->GetPort());
    EXPECT_STREQ(client->GetRemoteEndpoint()->GetIPAddress(), "127.0.0.1");

    ASSERT_TRUE(client->Close());
    ASSERT_TRUE(WaitClosed(client));
    EXPECT_EQ(client->GetLocalEndpoint()->GetPort(), clientPort);
    EXPECT_EQ(LastError(), ErrorCode::Success);
    EXPECT_STREQ(client->GetRemoteEndpoint()->GetIPAddress(), "127.0.0.1");
    EXPECT_EQ(client->GetConfig(), config);
    EXPECT_FALSE(config->SetValue("TcpNoDelay", false));
    EXPECT_EQ(LastError(), ErrorCode::SocketOptionFailed);
    int size = 0;
    EXPECT_FALSE(config->GetValue("SendBufferSize", &size));
    EXPECT_EQ(LastError(), ErrorCode::SocketOptionFailed);
    // No wait is needed here, as TearDown waits until the tracker is empty.
    server->Close();
}

TEST_F(LinkTest, ConnectExContextIsAnAttributeWhileOpeningAndGoneAfter)
{
    PassingChain& chain = chain_;
    chain.Reset();
    owner_.filterChain = &chain;
    int context = 0;
    std::atomic<void*> contextSeen { nullptr };
    // Starts as true, so the check below also fails if the hook never ran.
    std::atomic<bool> attributeAfterOpen { true };
    // HookOpenedEx runs this step before it registers the link, so both values are set by the time
    // Open returns.
    whenOpenedEx = [&](ILink* link, void* given) {
        contextSeen = given;
        attributeAfterOpen = link->FindAttribute(Link::OpenExContextName, nullptr);
    };
    const SocketPair sockets = MakeSocketPair();
    ILink* client = Open(sockets.client, true, &context);
    ASSERT_NE(client, nullptr);
    EXPECT_TRUE(chain.contextSeenWhileOpening.load());
    EXPECT_EQ(chain.contextWhileOpening.load(), &context);
    EXPECT_EQ(contextSeen.load(), &context);
    EXPECT_FALSE(attributeAfterOpen.load());
    EXPECT_EQ(log_.Count("opened-ex"), 1);
    EXPECT_EQ(log_.Count("opened"), 0);
    Sockets::closesocket(sockets.server);
}

TEST_F(LinkTest, ConnectExWithoutAnExHookRunsNoOpenedHook)
{
    owner_.onOpenedEx = nullptr;
    const SocketPair sockets = MakeSocketPair();
    tracker_.Add(sockets.client);
    // Queued directly because Open waits for a registration, which cannot come without an opened
    // hook.
    ASSERT_TRUE(ioTask_->Queue(new TCP::AsyncResultConnectEx(sockets.client, &owner_, &tracker_, nullptr)));
    // Nobody keeps the link, so dropping the opening's reference destroys it, which
    // closes the socket and takes the key out.
    EXPECT_TRUE(tracker_.Wait(static_cast<unsigned int>(Limit().count())));
    EXPECT_EQ(log_.Count("opened"), 0);
    EXPECT_EQ(log_.Count("opened-ex"), 0);
    char byte = 0;
    EXPECT_EQ(Sockets::recv(sockets.server, &byte, 1, 0), 0);
    Sockets::closesocket(sockets.server);
}

// A link whose opened event a filter stops is never kept by its owner; it dies when
// the opening gives its reference back, without a closed notification naming it.
TEST_F(LinkTest, LinkNeverClosedClosesItselfAndLeavesTheTrackerOnDestruction)
{
    PassingChain& chain = chain_;
    chain.Reset();
    // Must follow Reset, which turns passing on again. The chain then notes the event but does not
    // deliver it, so the owner's hook never takes a reference.
    chain.passOpened = false;
    owner_.filterChain = &chain;
    EXPECT_TRUE(OpeningEndsWithTheSocketClosed(MakeSocketPair()));
    EXPECT_EQ(log_.Count("chain-opened"), 1);
    EXPECT_EQ(log_.Count("closed"), 0);
    EXPECT_EQ(log_.Count("chain-closed"), 0);
}

TEST_F(LinkTest, LinkThatCannotBeBuiltClosesItsSocketAndLeavesTheTracker)
{
    const SocketPair sockets = MakeSocketPair();
    // A socket bound to the pool already cannot be bound again: building fails.
    ASSERT_TRUE(ioTask_->GetTask().Bind(sockets.client));
    EXPECT_TRUE(OpeningEndsWithTheSocketClosed(sockets));
    EXPECT_EQ(log_.Count("opened"), 0);
}

TEST_F(LinkTest, BuildingRefusesMissingArguments)
{
    EXPECT_THROW(Link(Sockets::INVALID_SOCKET, &owner_, &tracker_), std::exception);
    EXPECT_EQ(LastError(), ErrorCode::InvalidSocket);
    // One argument is missing in each pass: first the owner, then the tracker.
    for (const bool noOwner : { true, false }) {
        const SocketPair sockets = MakeSocketPair();
        EXPECT_THROW(
            Link::Create(sockets.client, noOwner ? nullptr : &owner_, noOwner ? &tracker_ : nullptr), std::exception);
        // The refused link closed the socket it was given.
        char byte = 0;
        EXPECT_EQ(Sockets::recv(sockets.server, &byte, 1, 0), 0);
        Sockets::closesocket(sockets.server);
    }
    EXPECT_THROW(TCP::AsyncResultConnect(Sockets::INVALID_SOCKET, &owner_, &tracker_), std::exception);
}

TEST_F(LinkTest, RefusedClosedNotificationStillEndsTheLink)
{
    // With a receive pending on the link and without one.
    for (const bool receivePending : { true, false }) {
        SCOPED_TRACE(receivePending ? "receive pending" : "nothing pending");
        const LinkPair pair = OpenPair();
        ILink* const client = pair.client;
        ILink* const server = pair.server;
        if (receivePending) {
            ASSERT_TRUE(client->Recv(8));
        }
        // Set only once the pair is open and the receive is posted, so that the refusal is left
        // for the work that Close causes.
        Testing::RefuseNextWorkItems(1);
        EXPECT_TRUE(client->Close());
        EXPECT_EQ(LastError(), ErrorCode::Success);
        EXPECT_TRUE(WaitClosed(client)) << "the owner never heard of the close";
        EXPECT_FALSE(client->Close());
        EXPECT_EQ(LastError(), ErrorCode::NotStarted);
        EXPECT_EQ(Closed(client), 1);
        // The server has no receive pending, so it has not noticed the client's end and its own
        // Close still succeeds.
        EXPECT_TRUE(server->Close());
        EXPECT_TRUE(WaitClosed(server));
    }
    EXPECT_TRUE(tracker_.Wait(static_cast<unsigned int>(Limit().count())));
    // Two passes with two links each give four notifications.
    EXPECT_EQ(log_.Count("closed"), 4);
}

// Close called from inside every callback that runs for a link, with and without a
// chain; the link closes once and its key leaves the tracker.
TEST_F(LinkTest, CloseFromInsideEachCallback)
{
    enum class Where { Opened, Received, Closed };
    for (const Where where : { Where::Opened, Where::Received, Where::Closed }) {
        for (const bool withChain : { false, true }) {
            SCOPED_TRACE(testing::Message() << "callback " << static_cast<int>(where) << (withChain ? " chain" : ""));
            PassingChain& chain = chain_;
            chain.Reset();
            owner_.filterChain = withChain ? &chain : nullptr;
            std::atomic<int> closeResults { 0 };
            // Counts only the calls that succeeded, so a refused Close leaves the count alone.
            auto closeHere = [&](ILink* link) {
                if (link->Close())
                    closeResults.fetch_add(1);
            };
            whenOpened = where == Where::Opened ? std::function<void(ILink*)>(closeHere) : nullptr;
            whenReceived = where == Where::Received ? std::function<void(ILink*)>(closeHere) : nullptr;
            whenClosed = where == Where::Closed ? std::function<void(ILink*)>(closeHere) : nullptr;

            const SocketPair sockets = MakeSocketPair();
            ILink* link = Open(sockets.client);
            // The opened step has finished once Open returns, because the hook registers the link
            // after running it.
            whenOpened = nullptr;
            // A link closed in its opened hook can take no receive. The other two cases need one
            // pending: a byte completes it for Received, the peer's shutdown ends it for Closed.
            if (where != Where::Opened) {
                ASSERT_TRUE(link->Recv(16));
            }
            if (where == Where::Received) {
                ASSERT_EQ(Sockets::send(sockets.server, "x", 1, 0), 1);
            }
            if (where == Where::Closed)
                Sockets::shutdown(sockets.server, Sockets::SD_SEND);
            ASSERT_TRUE(WaitClosed(link));
            EXPECT_EQ(Closed(link), 1);
            // The link is still open in the opened and received hooks, so one Close succeeds; in
            // the closed hook it has already ended, so none does.
            EXPECT_EQ(closeResults.load(), where == Where::Closed ? 0 : 1);
            // The closed hook may still be running when WaitClosed returns, so the steps are
            // cleared only after the key is gone.
            EXPECT_TRUE(tracker_.Wait(static_cast<unsigned int>(Limit().count())));
            Sockets::closesocket(sockets.server);
            whenReceived = nullptr;
            whenClosed = nullptr;
        }
    }
}

} // namespace
} // namespace Halvrin::Network::LinkTests
