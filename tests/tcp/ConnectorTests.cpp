// The connector end to end on loopback: every connect form and how each can fail, the
// callbacks and their arguments, and destruction with links alive, opening, or never
// made.
#include <functional>
#include <new>
#include <thread>

#include <gtest/gtest.h>

#include "TCP/Connector.h"
#include "TcpTestSupport.h"

namespace Halvrin::Network {
namespace {

using namespace Halvrin::Testing;

// A connect form as the application calls it.
struct ConnectForm {
    const char* name;
    // Tells which callback reports the link and whether the context comes back: OnConnectedEx with
    // the caller's context when true, OnConnected without one when false.
    bool extended;
    // One signature covers all the forms, so the tests can pass the same arguments to each. A form
    // drops what it has no parameter for; the first one, for example, ignores the timeout, the
    // interrupter and the context.
    std::function<bool(Connector::_Handle*, unsigned short, int timeout, Interrupter::_Handle*, void* context)> call;
};

// The order matters: the hanging test skips entries 0 and 3 by index, as the forms that take
// neither a limit nor an interrupter. A form inserted before them would shift what is skipped.
const ConnectForm connectForms[] = {
    { "Connect(host, port)", false,
        [](Connector::_Handle* c, unsigned short port, int, Interrupter::_Handle*, void*) {
            return Connector::Connect(c, "127.0.0.1", port);
        } },
    { "Connect(host, port, timeout)", false,
        [](Connector::_Handle* c, unsigned short port, int timeout, Interrupter::_Handle*, void*) {
            return Connector::Connect(c, "127.0.0.1", port, timeout);
        } },
    { "Connect(host, port, timeout, interrupter)", false,
        [](Connector::_Handle* c, unsigned short port, int timeout, Interrupter::_Handle* i, void*) {
            return Connector::Connect(c, "127.0.0.1", port, timeout, i);
        } },
    { "ConnectEx(host, port, context)", true,
        [](Connector::_Handle* c, unsigned short port, int, Interrupter::_Handle*, void* context) {
            return Connector::ConnectEx(c, "127.0.0.1", port, context);
        } },
    { "ConnectEx(host, port, timeout, context)", true,
        [](Connector::_Handle* c, unsigned short port, int timeout, Interrupter::_Handle*, void* context) {
            return Connector::ConnectEx(c, "127.0.0.1", port, timeout, context);
        } },
    { "ConnectEx(host, port, timeout, interrupter, context)", true,
        [](Connector::_Handle* c, unsigned short port, int timeout, Interrupter::_Handle* i, void* context) {
            return Connector::ConnectEx(c, "127.0.0.1", port, timeout, i, context);
        } },
};

class ConnectorTest : public PoolTest {
protected:
    void SetUp() override
    {
        // The base goes first because the connector is created on its pool; TearDown runs the
        // other way round and destroys the connector before the pool's own teardown.
        PoolTest::SetUp();
        connector = Connector::CreateHandle(pool, nullptr);
        ASSERT_NE(connector, nullptr);
        RecordEverything(connector, recorder);
        recorder.behaviour.recvSize = 256;
    }
    void TearDown() override
    {
        // A test that destroys the connector itself sets the member to null afterwards, so that
        // this line does not destroy the same handle a second time.
        Connector::DestroyHandle(connector);
        PoolTest::TearDown();
    }

    // The connector behind the handle, for what only the inside shows.
    Impl::TCP::Connector& Inside() { return static_cast<Impl::TCP::Connector&>(*Impl::AsInterface(connector)); }

    Connector::_Handle* connector = nullptr;
    // The recorder is the callbacks' user data, so it has to outlive the connector. As a member it
    // does, since TearDown destroys the connector before the members go.
    Recorder recorder;
    Interrupter::_Handle* interrupter = Interrupter::CreateHandle();
    OwnedSocket listener = ListenOnLoopback();
    unsigned short port = LocalPort(listener.Get());

    // The interrupter is released here and not in TearDown, so it is still there while the
    // connector is being destroyed.
    ~ConnectorTest() override { Interrupter::DestroyHandle(interrupter); }
};

// Whether the peer of an accepted socket has closed: a blocking receive sees the end
// of the stream (or a reset).
bool PeerClosed(Sockets::SOCKET accepted)
{
    char byte = 0;
    // Zero is an orderly end and a negative result an error such as a reset. A received byte gives
    // false, but a peer that stays open and silent keeps the call waiting, so use this only where
    // a close is expected.
    return Sockets::recv(accepted, &byte, 1, 0) <= 0;
}

TEST_F(ConnectorTest, EveryConnectFormOpensOneLinkAndReportsItsCloseOnce)
{
    int context = 0;
    int expectedOpened = 0;
    // The recorder is not cleared between forms, so its counts add up: the first form waits for
    // one opened link, the sixth for six.
    for (const ConnectForm& form : connectForms) {
        SCOPED_TRACE(form.name);
        ASSERT_TRUE(form.call(connector, port, 5000, interrupter, &context));
        EXPECT_EQ(LastError(), ErrorCode::Success);
        ++expectedOpened;
        ASSERT_TRUE(recorder.events.openedSignal.WaitFor(expectedOpened));
        {
            // The lists are read directly here, so the test takes the recorder's lock against
            // callbacks that may be running on pool threads.
            std::lock_guard<std::mutex> guard(recorder.events.lock);
            EXPECT_EQ(recorder.events.userData.back(), &recorder);
            // One context variable serves every form. The plain forms never pass it on, so the
            // entry recorded for them must be null.
            EXPECT_EQ(recorder.events.contexts.back(), form.extended ? &context : nullptr);
        }
        // The peer closes; the link's pending receive meets the end and closes it.
        OwnedSocket accepted(Sockets::accept(listener.Get(), nullptr, nullptr));
        ASSERT_NE(accepted.Get(), Sockets::INVALID_SOCKET);
        accepted.Close();
        ASSERT_TRUE(recorder.events.closedSignal.WaitFor(expectedOpened));
        // Comparing the last entries is enough because each link is closed before the next one is
        // opened.
        EXPECT_EQ(recorder.events.Closed().back(), recorder.events.Opened().back());
    }
    Connector::DestroyHandle(connector);
    connector = nullptr;
    // The count is read without another wait, so it relies on DestroyHandle returning only after
    // the closed callbacks have run. A link reported both by its own close and by destruction
    // would push it past the expected number.
    EXPECT_EQ(recorder.events.closedSignal.Count(), expectedOpened) << "every close is reported exactly once";
}

TEST_F(ConnectorTest, ACallbackThatAConnectNeedsMissingIsNotReady)
{
    using Connected = void (*)(Connector::_Handle*, Link::_Handle*, void*);
    using ConnectedEx = void (*)(Connector::_Handle*, Link::_Handle*, void*, void*);
    // A connect needs OnReceived, OnDisconnected and the connected callback of its own family. The
    // missing callback of the other family must not matter: Connect without OnConnectedEx goes on
    // to the refusing port and ends in ConnectFailed, not NotReady.
    const struct {
        const char* name;
        bool onConnected, onConnectedEx, onReceived, onDisconnected;
        bool extended;
        unsigned int expected; // against a refusing port: ConnectFailed means the check passed
    } cases[] = {
        { "Connect without OnReceived", true, true, false, true, false, ErrorCode::NotReady },
        { "Connect without OnDisconnected", true, true, true, false, false, ErrorCode::NotReady },
        { "Connect without OnConnected", false, true, true, true, false, ErrorCode::NotReady },
        { "Connect without OnConnectedEx", true, false, true, true, false, ErrorCode::ConnectFailed },
        { "ConnectEx without OnConnectedEx", true, false, true, true, true, ErrorCode::NotReady },
        { "ConnectEx without OnReceived", false, true, false, true, true, ErrorCode::NotReady },
        { "ConnectEx without OnConnected", false, true, true, true, true, ErrorCode::ConnectFailed },
    };
    RefusingPort refusing;
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        // One typed null serves the setters for OnConnected, OnReceived and OnDisconnected, which
        // share the three-parameter signature. OnConnectedEx takes a context as well and needs its
        // own.
        const Connected none = nullptr;
        const ConnectedEx noneEx = nullptr;
        // Every row sets all four callbacks, so nothing carries over from the row before.
        Connector::SetOnConnected(connector, row.onConnected ? RecordConnected : none, &recorder);
        Connector::SetOnConnectedEx(connector, row.onConnectedEx ? RecordConnectedEx : noneEx, &recorder);
        Connector::SetOnReceived(connector, row.onReceived ? RecordConnectorReceived : none, &recorder);
        Connector::SetOnDisconnected(connector, row.onDisconnected ? RecordDisconnected : none, &recorder);
        for (const ConnectForm& form : connectForms) {
            // A row applies to one family only; each form in that family has to make the same
            // check.
            if (form.extended != row.extended)
                continue;
            SCOPED_TRACE(form.name);
            EXPECT_FALSE(form.call(connector, refusing.Port(), 1000, interrupter, nullptr));
            EXPECT_EQ(LastError(), row.expected);
        }
    }
    EXPECT_EQ(recorder.events.openedSignal.Count(), 0);
}

TEST_F(ConnectorTest, ARefusedConnectFailsAtOnceWithOrWithoutALimit)
{
    RefusingPort refusing;
    for (const ConnectForm& form : connectForms) {
        SCOPED_TRACE(form.name);
        // A limit far longer than the test's own: a connect that waited for it, instead
        // of seeing the refusal, would fail the test by its time-out.
        EXPECT_FALSE(form.call(connector, refusing.Port(), 100000, interrupter, nullptr));
        EXPECT_EQ(LastError(), ErrorCode::ConnectFailed);
    }
    EXPECT_EQ(recorder.events.openedSignal.Count(), 0);
    // The registry is checked as well as the callbacks, since a link left registered without a
    // report would not show in the recorder.
    EXPECT_EQ(Inside().Registry().Count(), 0u);
}

TEST_F(ConnectorTest, AConnectThatHangsTimesOutOrIsInterrupted)
{
    HangingListener hanging;
    for (const ConnectForm& form : connectForms) {
        SCOPED_TRACE(form.name);
        // This compares pointers, not text. It works because form refers to the array's own
        // elements, so their name pointers are identical.
        if (form.name == connectForms[0].name || form.name == connectForms[3].name)
            continue; // no limit and no interrupter: the socket layer's own attempt decides
        // A null interrupter leaves the limit of 100 as the expected end, even for the forms that
        // could take one.
        EXPECT_FALSE(form.call(connector, hanging.Port(), 100, nullptr, nullptr));
        EXPECT_EQ(LastError(), ErrorCode::TimedOut);
    }

    // An interrupter set beforehand interrupts at once, with or without a limit, and
    // stays set until it is reset; after that it interrupts no more.
    Interrupter::Set(interrupter);
    // A single Set covers all four attempts. If an interrupted connect cleared the signal, the
    // second attempt would no longer be interrupted at once.
    for (const int timeout : { 0, 100000 }) {
        EXPECT_FALSE(Connector::Connect(connector, "127.0.0.1", hanging.Port(), timeout, interrupter));
        EXPECT_EQ(LastError(), ErrorCode::Interrupted);
        EXPECT_FALSE(Connector::ConnectEx(connector, "127.0.0.1", hanging.Port(), timeout, interrupter, nullptr));
        EXPECT_EQ(LastError(), ErrorCode::Interrupted);
    }
    bool wasSet = false;
    // Reset hands back the state it clears, which confirms that the signal was still there after
    // four interrupted connects.
    Interrupter::Reset(interrupter, &wasSet);
    EXPECT_TRUE(wasSet);
    EXPECT_FALSE(Connector::Connect(connector, "127.0.0.1", hanging.Port(), 100, interrupter));
    EXPECT_EQ(LastError(), ErrorCode::TimedOut);

    // Set from another thread while the connect waits without a limit.
    std::thread setter([this] { Interrupter::Set(interrupter); });
    EXPECT_FALSE(Connector::Connect(connector, "127.0.0.1", hanging.Port(), 0, interrupter));
    EXPECT_EQ(LastError(), ErrorCode::Interrupted);
    // Joined before the reset, so that the Set call is over before the interrupter is cleared for
    // good.
    setter.join();
    Interrupter::Reset(interrupter, nullptr);
    EXPECT_EQ(recorder.events.openedSignal.Count(), 0);
}

struct ExArguments {
    Connector::_Handle* connector = nullptr;
    Link::_Handle* link = nullptr;
    void* userData = nullptr;
    void* context = nullptr;
    // Starts as true so that the test's check for false passes only if the callback ran and looked
    // for the attribute.
    bool contextAttributeLeft = true;
    Signal called;
};

void RecordExArguments(Connector::_Handle* connector, Link::_Handle* link, void* userData, void* context)
{
    auto* arguments = static_cast<ExArguments*>(userData);
    arguments->connector = connector;
    arguments->link = link;
    arguments->userData = userData;
    arguments->context = context;
    void* value = nullptr;
    // The lookup happens inside the callback because that is the moment being tested: the context
    // must already be off the link when the application first sees it.
    arguments->contextAttributeLeft = Link::FindAttribute(link, "__Internal_TCP_Link_OpenEx_Context__", &value);
    // Notified last, after every field is written, because the waiting test thread reads the
    // fields as soon as it wakes.
    arguments->called.Notify();
}

TEST_F(ConnectorTest, OnConnectedExGetsTheUserDataThirdAndTheContextFourth)
{
    ExArguments arguments;
    // Only OnConnectedEx gets this local as user data. The link is still open when the test body
    // ends, and its close in TearDown goes to the recorder, which is still alive then.
    Connector::SetOnConnectedEx(connector, RecordExArguments, &arguments);
    int context = 0;
    ASSERT_TRUE(Connector::ConnectEx(connector, "127.0.0.1", port, &context));
    ASSERT_TRUE(arguments.called.WaitFor(1));
    EXPECT_EQ(arguments.connector, connector);
    EXPECT_NE(arguments.link, nullptr);
    // User data and context are both void pointers, so the compiler would accept them swapped. Two
    // different addresses, &arguments and &context, make a swap visible.
    EXPECT_EQ(arguments.userData, &arguments);
    EXPECT_EQ(arguments.context, &context);
    EXPECT_FALSE(arguments.contextAttributeLeft) << "the context travels as an attribute only up to the callback";
    EXPECT_EQ(recorder.events.openedSignal.Count(), 0) << "a ConnectEx link is not reported by OnConnected";
}

TEST_F(ConnectorTest, ALinkClosedInsideOnConnectedIsReportedAsDisconnected)
{
    recorder.behaviour.closeOnOpen = true;
    // Connect still returns true: the link did open, and its being closed by the callback is
    // reported separately through OnDisconnected.
    ASSERT_TRUE(Connector::Connect(connector, "127.0.0.1", port));
    ASSERT_TRUE(recorder.events.closedSignal.WaitFor(1));
    EXPECT_EQ(recorder.events.Closed(), recorder.events.Opened());
    // Polled rather than read once, since the closed callback does not by itself show that the
    // link has already left the registry.
    EXPECT_TRUE(Eventually([&] { return Inside().Registry().Count() == 0; }));
}

TEST_F(ConnectorTest, APoolThatRefusesTheRecordFailsTheConnectAndLeavesNothing)
{
    // Refuses just one work item, the one the new link's record needs. The TCP connection is
    // already made by then, which is why the accept below still finds a peer.
    System::Testing::RefuseNextWorkItems(1);
    EXPECT_FALSE(Connector::Connect(connector, "127.0.0.1", port));
    EXPECT_EQ(LastError(), ErrorCode::ConnectFailed);
    OwnedSocket accepted(Sockets::accept(listener.Get(), nullptr, nullptr));
    EXPECT_TRUE(PeerClosed(accepted.Get())) << "the connected socket was closed";
    // No key is left behind: destruction returns.
    Connector::DestroyHandle(connector);
    connector = nullptr;
    EXPECT_EQ(recorder.events.openedSignal.Count(), 0);
}

TEST_F(ConnectorTest, RunningOutOfMemoryForTheRecordThrowsAndLeavesNothing)
{
    for (const ConnectForm& form : connectForms) {
        SCOPED_TRACE(form.name);
        // One failed allocation is armed for each form. The socket has connected before the record
        // is allocated, so the exception has to leave without keeping that socket open.
        System::Testing::FailNextAllocations(System::Testing::Heap::MPHeap, 1);
        EXPECT_THROW(form.call(connector, port, 1000, interrupter, nullptr), std::bad_alloc);
        // Sets the count back to zero, so that a failure the form did not use up cannot hit a
        // later allocation.
        System::Testing::FailNextAllocations(System::Testing::Heap::MPHeap, 0);
        // Each round accepts its own connection; one left in the queue would be taken by the next
        // round's accept and checked in its place.
        OwnedSocket accepted(Sockets::accept(listener.Get(), nullptr, nullptr));
        EXPECT_TRUE(PeerClosed(accepted.Get())) << "the connected socket was closed";
    }
    // The connector still works, and no key was left behind: destruction returns.
    ASSERT_TRUE(Connector::Connect(connector, "127.0.0.1", port));
    ASSERT_TRUE(recorder.events.openedSignal.WaitFor(1));
    // Held open to the end of the test, so the one close counted below comes from destroying the
    // connector and not from the peer.
    OwnedSocket accepted(Sockets::accept(listener.Get(), nullptr, nullptr));
    Connector::DestroyHandle(connector);
    connector = nullptr;
    EXPECT_EQ(recorder.events.closedSignal.Count(), 1);
}

TEST_F(ConnectorTest, DestroyingAConnectorWithoutLinksReturns)
{
    Connector::DestroyHandle(connector);
    connector = nullptr;
    EXPECT_EQ(LastError(), ErrorCode::Success);
}

class SingleWorkerConnectorTest : public ConnectorTest {
protected:
    // Set in the constructor because the fixture's SetUp, which already needs the pool, runs after
    // construction.
    SingleWorkerConnectorTest() { threads_ = 1; }
};

TEST_F(SingleWorkerConnectorTest, DestroyHandleClosesLiveLinksNewestFirst)
{
    constexpr int count = 5;
    // Keeps the accepted ends open until the links are destroyed. A peer closing early would end
    // its link ahead of the others and upset the order under test.
    std::vector<OwnedSocket> peers;
    for (int i = 0; i < count; ++i) {
        ASSERT_TRUE(Connector::Connect(connector, "127.0.0.1", port));
        // One at a time, so that the order of registration is the order of connecting.
        ASSERT_TRUE(recorder.events.openedSignal.WaitFor(i + 1));
        peers.emplace_back(Sockets::accept(listener.Get(), nullptr, nullptr));
    }
    // Waits until the registry holds all five, so that destruction finds every link there to
    // close.
    ASSERT_TRUE(Eventually([&] { return Inside().Registry().Count() == count; }));
    Connector::DestroyHandle(connector);
    connector = nullptr;

    const std::vector<Link::_Handle*> opened = recorder.events.Opened();
    const std::vector<Link::_Handle*> closed = recorder.events.Closed();
    // One worker runs the closed notifications in the order the closes queued them.
    EXPECT_EQ(closed, std::vector<Link::_Handle*>(opened.rbegin(), opened.rend()));
    for (OwnedSocket& peer : peers)
        EXPECT_TRUE(PeerClosed(peer.Get()));
}

TEST_F(SingleWorkerConnectorTest, ALinkThatOpensWhileDestructionRunsIsClosedAndReported)
{
    // Taken before the destroyer thread starts using the handle, and last read before the gate
    // opens; after that, destruction may finish and take the registry with it.
    Impl::TCP::LinkRegistry& registry = Inside().Registry();
    // Held through a pointer so that the worker can be let go in the middle of the test and not
    // only at the end of the scope.
    auto gate = std::make_unique<PoolGate>(pool);
    // Connected and queued, but the pool's only worker is held: the link opens later.
    ASSERT_TRUE(Connector::Connect(connector, "127.0.0.1", port));
    OwnedSocket peer(Sockets::accept(listener.Get(), nullptr, nullptr));

    Signal destroyed;
    // Destruction needs its own thread: it waits for the queued link, which cannot open until this
    // thread releases the gate.
    std::thread destroyer([&] {
        Connector::DestroyHandle(connector);
        destroyed.Notify();
    });
    // Destruction has begun with nothing registered.
    ASSERT_TRUE(Eventually([&] { return registry.IsShuttingDown(); }));
    gate.reset();
    // The wait comes before the join so that a destruction that hangs is reported as a failure
    // before the test blocks on the thread.
    EXPECT_TRUE(destroyed.WaitFor(1)) << "destruction waits for a link that nobody closes";
    destroyer.join();
    connector = nullptr;
    // The late link is not dropped silently: the application sees it open once and close once,
    // although destruction had begun before it opened.
    EXPECT_EQ(recorder.events.openedSignal.Count(), 1);
    EXPECT_EQ(recorder.events.closedSignal.Count(), 1);
    EXPECT_TRUE(PeerClosed(peer.Get()));
}

} // namespace
} // namespace Halvrin::Network
