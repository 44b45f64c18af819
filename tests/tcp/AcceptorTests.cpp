// The acceptor end to end on loopback: bindings and their codes, starting and stopping,
// the listening thread, and accepting through peers that reset early, shortages of
// memory and descriptors, and a pool that refuses work.
#if !defined(_WIN32)
#include <algorithm>
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include <cstdlib>
#include <fstream>
#include <new>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "Network/AcceptorExtensions.h"
#include "PortZero.h"
#include "TCP/Acceptor.h"
#include "TcpTestSupport.h"
#include "ThreadNames.h"

#if defined(__SANITIZE_ADDRESS__)
#define HALVRIN_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define HALVRIN_ADDRESS_SANITIZER 1
#endif
#endif

namespace Halvrin::Network {
namespace {

using namespace Halvrin::Testing;

class AcceptorTest : public PoolTest {
protected:
    void SetUp() override
    {
        PoolTest::SetUp();
        acceptor = Acceptor::CreateHandle(pool, nullptr);
        ASSERT_NE(acceptor, nullptr);
        RecordEverything(acceptor, recorder);
        recorder.behaviour.recvSize = 256;
    }
    void TearDown() override
    {
        Acceptor::DestroyHandle(acceptor);
        PoolTest::TearDown();
    }

    Impl::TCP::Acceptor& Inside() { return static_cast<Impl::TCP::Acceptor&>(*Impl::AsInterface(acceptor)); }

    // Adds a binding of `address` on port 0 and starts: the port the system picked,
    // read back, or 0 when the start failed.
    unsigned short StartOnPortZero(const char* address = "127.0.0.1")
    {
        return Testing::StartOnPortZero(acceptor, address, true);
    }

    // The port the binding of `address` on port 0 listens on now (0 when it does not).
    unsigned short ListeningPort(const char* address = "127.0.0.1")
    {
        return Acceptor::GetListeningPort(acceptor, address, 0);
    }

    // A client connected to the acceptor, blocking.
    static OwnedSocket Client(unsigned short port)
    {
        OwnedSocket client(NewTcpSocket());
        const Sockets::sockaddr_in address = LoopbackAddress(port);
        EXPECT_EQ(
            Sockets::connect(client.Get(), reinterpret_cast<const Sockets::sockaddr*>(&address), sizeof(address)), 0);
        return client;
    }

    // Whether the far end of a client has closed: a blocking receive sees the end.
    static bool ServerClosed(Sockets::SOCKET client)
    {
        char byte = 0;
        return Sockets::recv(client, &byte, 1, 0) <= 0;
    }

    Acceptor::_Handle* acceptor = nullptr;
    Recorder recorder;
};

TEST_F(AcceptorTest, BindingsAreToldApartByAddressTextAndPort)
{
    const struct {
        const char* name;
        std::function<bool(Acceptor::_Handle*)> call;
        bool result;
        unsigned int code;
    } steps[] = {
        { "null address", [](auto* a) { return Acceptor::AddBinding(a, nullptr, 4000, false); }, true,
            ErrorCode::Success },
        { "empty address is 0.0.0.0 too", [](auto* a) { return Acceptor::AddBinding(a, "", 4000, true); }, false,
            ErrorCode::AlreadyExists },
        { "0.0.0.0 written out", [](auto* a) { return Acceptor::AddBinding(a, "0.0.0.0", 4000, false); }, false,
            ErrorCode::AlreadyExists },
        { "other port", [](auto* a) { return Acceptor::AddBinding(a, "0.0.0.0", 4001, false); }, true,
            ErrorCode::Success },
        { "loopback", [](auto* a) { return Acceptor::AddBinding(a, "127.0.0.1", 4000, false); }, true,
            ErrorCode::Success },
        { "loopback spelled otherwise", [](auto* a) { return Acceptor::AddBinding(a, "127.000.000.001", 4000, false); },
            true, ErrorCode::Success },
        { "loopback again, other reuse flag", [](auto* a) { return Acceptor::AddBinding(a, "127.0.0.1", 4000, true); },
            false, ErrorCode::AlreadyExists },
        { "remove one that is not there", [](auto* a) { return Acceptor::RemoveBinding(a, "127.0.0.1", 4001); }, false,
            ErrorCode::NotFound },
        { "remove by the empty address", [](auto* a) { return Acceptor::RemoveBinding(a, "", 4000); }, true,
            ErrorCode::Success },
        { "removed means gone", [](auto* a) { return Acceptor::RemoveBinding(a, nullptr, 4000); }, false,
            ErrorCode::NotFound },
        { "clear", [](auto* a) { return Acceptor::ClearBindings(a); }, true, ErrorCode::Success },
        { "cleared means gone", [](auto* a) { return Acceptor::RemoveBinding(a, "127.0.0.1", 4000); }, false,
            ErrorCode::NotFound },
        { "start without bindings", [](auto* a) { return Acceptor::Start(a); }, false, ErrorCode::NoBinding },
        { "stop", [](auto* a) { return Acceptor::Stop(a); }, true, ErrorCode::Success },
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        EXPECT_EQ(step.call(acceptor), step.result);
        EXPECT_EQ(LastError(), step.code);
    }
}

TEST_F(AcceptorTest, AFailedStartLeavesNothingListening)
{
    ASSERT_NE(StartOnPortZero(), 0);
    ASSERT_TRUE(Inside().IsListening("127.0.0.1", 0));

    // Without a callback that it needs: NotReady, and the listening has stopped.
    using Callback = void (*)(Acceptor::_Handle*, Link::_Handle*, void*);
    const Callback none = nullptr;
    Acceptor::SetOnClosed(acceptor, none, nullptr);
    EXPECT_FALSE(Acceptor::Start(acceptor));
    EXPECT_EQ(LastError(), ErrorCode::NotReady);
    EXPECT_FALSE(Inside().IsListening("127.0.0.1", 0));
    RecordEverything(acceptor, recorder);

    // A binding whose port is taken, between two that are free: BindFailed, and the
    // first is not listening either.
    OwnedSocket taken = ListenOnLoopback();
    const unsigned short takenPort = LocalPort(taken.Get());
    ASSERT_TRUE(Acceptor::AddBinding(acceptor, "127.0.0.1", takenPort, false));
    ASSERT_TRUE(Acceptor::AddBinding(acceptor, "0.0.0.0", 0, true));
    EXPECT_FALSE(Acceptor::Start(acceptor));
    EXPECT_EQ(LastError(), ErrorCode::BindFailed);
    EXPECT_FALSE(Inside().IsListening("127.0.0.1", 0));
    EXPECT_FALSE(Inside().IsListening("127.0.0.1", takenPort));
    EXPECT_FALSE(Inside().IsListening("0.0.0.0", 0));

    // The bindings are kept: without the taken one, Start works again.
    ASSERT_TRUE(Acceptor::RemoveBinding(acceptor, "127.0.0.1", takenPort));
    EXPECT_TRUE(Acceptor::Start(acceptor));
    EXPECT_TRUE(Inside().IsListening("127.0.0.1", 0));
    EXPECT_TRUE(Inside().IsListening("0.0.0.0", 0));
}

TEST_F(AcceptorTest, StartTwiceListensOnNewSocketsAndStopLeavesLinksAlive)
{
    ASSERT_NE(StartOnPortZero(), 0);
    ASSERT_TRUE(Acceptor::Start(acceptor)) << "a second Start opens the bindings anew";
    OwnedSocket first = Client(ListeningPort());
    ASSERT_TRUE(recorder.events.openedSignal.WaitFor(1));

    EXPECT_TRUE(Acceptor::Stop(acceptor));
    EXPECT_EQ(LastError(), ErrorCode::Success);
    EXPECT_FALSE(Inside().IsListening("127.0.0.1", 0));
    // The accepted link still receives and is still reported when it closes.
    ASSERT_EQ(Sockets::send(first.Get(), "hello", 5, 0), 5);
    ASSERT_TRUE(recorder.events.receivedSignal.WaitFor(5));
    EXPECT_EQ(recorder.events.Received(), (std::vector<unsigned char> { 'h', 'e', 'l', 'l', 'o' }));
    first.Close();
    ASSERT_TRUE(recorder.events.closedSignal.WaitFor(1));

    // Started again after the stop, it accepts again, on the port of that Start.
    ASSERT_TRUE(Acceptor::Start(acceptor));
    OwnedSocket second = Client(ListeningPort());
    EXPECT_TRUE(recorder.events.openedSignal.WaitFor(2));
}

TEST_F(AcceptorTest, RemovingOneBindingLeavesTheOtherAccepting)
{
    // Two bindings on port 0, told apart by their address.
    ASSERT_NE(StartOnPortZero("0.0.0.0"), 0);
    ASSERT_NE(StartOnPortZero("127.0.0.1"), 0);
    const unsigned short kept = ListeningPort("0.0.0.0");
    const unsigned short removed = ListeningPort("127.0.0.1");
    ASSERT_NE(kept, 0);
    ASSERT_TRUE(Inside().IsListening("127.0.0.1", 0));
    ASSERT_TRUE(Acceptor::RemoveBinding(acceptor, "127.0.0.1", 0));
    // Nothing listens on the removed port: a connect is refused.
    OwnedSocket refused(NewTcpSocket());
    const Sockets::sockaddr_in address = LoopbackAddress(removed);
    EXPECT_NE(
        Sockets::connect(refused.Get(), reinterpret_cast<const Sockets::sockaddr*>(&address), sizeof(address)), 0);
    OwnedSocket client = Client(kept);
    EXPECT_TRUE(recorder.events.openedSignal.WaitFor(1));
}

TEST_F(AcceptorTest, TheListeningThreadIsNamedAcceptorTask)
{
    ASSERT_NE(StartOnPortZero(), 0);
    const auto countNamed = [] { return CountThreadsNamed("AcceptorTask"); };
    EXPECT_TRUE(Eventually([&] { return countNamed() == 1; }));
    Acceptor::Stop(acceptor);
    // Stop joins the thread; the kernel drops an exited thread from the process's list
    // a moment after a join returns, so the list is watched rather than read once.
    EXPECT_TRUE(Eventually([&] { return countNamed() == 0; })) << "the listening thread outlived Stop";
}

TEST_F(AcceptorTest, AClientThatResetsBeforeItIsAcceptedDoesNotStopTheListener)
{
    // Accepting is held up by a full pool, not by the listener: the resets reach the
    // backlog while the thread may be anywhere in its loop.
    const unsigned short port = StartOnPortZero();
    ASSERT_NE(port, 0);
    for (int i = 0; i < 20; ++i) {
        OwnedSocket early = Client(port);
        const Sockets::linger abort { 1, 0 };
        Sockets::setsockopt(
            early.Get(), Sockets::SOL_SOCKET, Sockets::SO_LINGER, reinterpret_cast<const char*>(&abort), sizeof(abort));
        early.Close(); // a reset, not an orderly close
    }
    OwnedSocket late = Client(port);
    ASSERT_EQ(Sockets::send(late.Get(), "ok", 2, 0), 2);
    EXPECT_TRUE(Eventually([&] { return recorder.events.Received().size() >= 2; }));
}

TEST_F(AcceptorTest, RunningOutOfMemoryForARecordClosesThatConnectionOnly)
{
    const unsigned short port = StartOnPortZero();
    ASSERT_NE(port, 0);
    for (const unsigned int failures : { 1u, 2u, 3u }) {
        SCOPED_TRACE(failures);
        // The listening thread's next allocations fail: the record of this connection.
        System::Testing::FailNextAllocationsOnAnyThread(System::Testing::Heap::MPHeap, failures);
        OwnedSocket unlucky = Client(port);
        EXPECT_TRUE(ServerClosed(unlucky.Get())) << "the accepted socket was closed";
        System::Testing::FailNextAllocationsOnAnyThread(System::Testing::Heap::MPHeap, 0);
    }
    EXPECT_EQ(recorder.events.openedSignal.Count(), 0);
    // The loop went on, and no key was left behind: destruction returns.
    OwnedSocket lucky = Client(port);
    ASSERT_TRUE(recorder.events.openedSignal.WaitFor(1));
    Acceptor::DestroyHandle(acceptor);
    acceptor = nullptr;
    EXPECT_EQ(recorder.events.closedSignal.Count(), 1);
    EXPECT_TRUE(ServerClosed(lucky.Get()));
}

TEST_F(AcceptorTest, APoolThatRefusesWorkClosesTheConnectionAndTheLoopGoesOn)
{
    const unsigned short port = StartOnPortZero();
    ASSERT_NE(port, 0);
    System::Testing::RefuseNextWorkItems(2);
    for (int i = 0; i < 2; ++i) {
        OwnedSocket refused = Client(port);
        EXPECT_TRUE(ServerClosed(refused.Get()));
    }
    OwnedSocket accepted = Client(port);
    ASSERT_TRUE(recorder.events.openedSignal.WaitFor(1));
    EXPECT_EQ(recorder.events.openedSignal.Count(), 1);
}

#if !defined(_WIN32)
// Running out of descriptors is driven through the process's descriptor limit and
// watched through the listening thread's system call, both Linux's: Windows has no
// per-process limit on sockets that a test could lower, so the case is Linux's only.

// The system call that the thread named "AcceptorTask" is in, read through a file
// opened beforehand, so that it can be read while no descriptor is left.
class AcceptorThreadWatch {
public:
    AcceptorThreadWatch()
    {
        DIR* tasks = opendir("/proc/self/task");
        if (tasks == nullptr)
            return;
        while (const dirent* entry = readdir(tasks)) {
            const std::string task = std::string("/proc/self/task/") + entry->d_name;
            std::ifstream comm(task + "/comm");
            std::string name;
            if (std::getline(comm, name) && name == "AcceptorTask")
                syscall_ = open((task + "/syscall").c_str(), O_RDONLY | O_CLOEXEC);
        }
        closedir(tasks);
    }
    ~AcceptorThreadWatch()
    {
        if (syscall_ >= 0)
            close(syscall_);
    }
    AcceptorThreadWatch(const AcceptorThreadWatch&) = delete;
    AcceptorThreadWatch& operator=(const AcceptorThreadWatch&) = delete;

    // -1 when the thread is gone or cannot be read.
    long Syscall() const
    {
        char text[64] = {};
        if (syscall_ < 0 || pread(syscall_, text, sizeof(text) - 1, 0) <= 0)
            return -1;
        return std::strtol(text, nullptr, 10);
    }

private:
    int syscall_ = -1;
};

TEST_F(AcceptorTest, RunningOutOfDescriptorsOnlyDelaysAccepting)
{
#if defined(HALVRIN_ADDRESS_SANITIZER)
    // The undefined-behaviour checks open a pipe to test memory they report on; with
    // no descriptor left they report objects they cannot read as invalid.
    GTEST_SKIP() << "the sanitizer runtime needs descriptors of its own";
#endif
    const unsigned short port = StartOnPortZero();
    ASSERT_NE(port, 0);
    ASSERT_TRUE(Eventually([] { return AcceptorThreadWatch().Syscall() == SYS_accept4; }));
    const AcceptorThreadWatch listener;
    // The client's socket first; then every descriptor that is left is taken, so the
    // accept has none.
    OwnedSocket client(NewTcpSocket());
    rlimit saved {};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    const int lowestFree = dup(0);
    ASSERT_GE(lowestFree, 0);
    close(lowestFree);
    rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(lowestFree + 1);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    std::vector<int> taken;
    for (int fd = dup(0); fd >= 0; fd = dup(0))
        taken.push_back(fd);

    const Sockets::sockaddr_in address = LoopbackAddress(port);
    // The system completes the handshake; the accept fails for want of a descriptor,
    // and the listener rests before it tries again instead of ending.
    EXPECT_EQ(Sockets::connect(client.Get(), reinterpret_cast<const Sockets::sockaddr*>(&address), sizeof(address)), 0);
    EXPECT_TRUE(Eventually([&] { return listener.Syscall() == SYS_futex; })) << "the listener is resting";

    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    for (const int fd : taken)
        close(fd);
    EXPECT_TRUE(recorder.events.openedSignal.WaitFor(1)) << "the listener recovered once descriptors were back";
    // An accept without a free descriptor fails even with nothing waiting, so the
    // listener met the shortage whichever connection it took first; it still accepts.
    OwnedSocket next = Client(port);
    EXPECT_TRUE(recorder.events.openedSignal.WaitFor(2));
}
#endif

class SingleWorkerAcceptorTest : public AcceptorTest {
protected:
    SingleWorkerAcceptorTest() { threads_ = 1; }
};

TEST_F(SingleWorkerAcceptorTest, DestroyHandleEndsListeningAndClosesLinksNewestFirst)
{
    const unsigned short port = StartOnPortZero();
    ASSERT_NE(port, 0);
    std::vector<OwnedSocket> clients;
    for (int i = 0; i < 4; ++i) {
        clients.push_back(Client(port));
        ASSERT_TRUE(recorder.events.openedSignal.WaitFor(i + 1));
    }
    ASSERT_TRUE(Eventually([&] { return Inside().Registry().Count() == 4; }));
    Acceptor::DestroyHandle(acceptor);
    acceptor = nullptr;
    const std::vector<Link::_Handle*> opened = recorder.events.Opened();
    EXPECT_EQ(recorder.events.Closed(), std::vector<Link::_Handle*>(opened.rbegin(), opened.rend()));
    for (OwnedSocket& client : clients)
        EXPECT_TRUE(ServerClosed(client.Get()));
}

TEST_F(AcceptorTest, DestroyHandleEndsEveryLinkWithAReceivePendingInAnOrderlyWay)
{
    // Each link has a receive posted when it opens; closing the socket under it must
    // still give the peer the end of the stream, not a reset, and report each close
    // once.
    const unsigned short port = StartOnPortZero();
    ASSERT_NE(port, 0);
    constexpr int links = 16;
    std::vector<OwnedSocket> clients;
    for (int i = 0; i < links; ++i)
        clients.push_back(Client(port));
    ASSERT_TRUE(recorder.events.openedSignal.WaitFor(links));
    ASSERT_TRUE(Eventually([&] { return Inside().Registry().Count() == links; }));
    Acceptor::DestroyHandle(acceptor);
    acceptor = nullptr;
    std::vector<Link::_Handle*> opened = recorder.events.Opened();
    std::vector<Link::_Handle*> closed = recorder.events.Closed();
    std::sort(opened.begin(), opened.end());
    std::sort(closed.begin(), closed.end());
    EXPECT_EQ(closed, opened);
    for (OwnedSocket& client : clients) {
        char byte = 0;
        EXPECT_EQ(Sockets::recv(client.Get(), &byte, 1, 0), 0);
    }
}

TEST_F(SingleWorkerAcceptorTest, ASocketAcceptedJustBeforeDestructionBecomesALinkAndIsClosed)
{
    const unsigned short port = StartOnPortZero();
    ASSERT_NE(port, 0);
    Impl::TCP::LinkRegistry& registry = Inside().Registry();
    auto gate = std::make_unique<PoolGate>(pool);
    OwnedSocket client = Client(port);
    // Accepted and queued behind the held worker: no link is registered yet. The
    // destruction must not start before the listening thread took the connection,
    // or it would stop listening first and have no link to wait for.
    ASSERT_TRUE(Eventually([&] { return !Inside().Tracker().Wait(0); }));
    Signal destroyed;
    std::thread destroyer([&] {
        Acceptor::DestroyHandle(acceptor);
        destroyed.Notify();
    });
    ASSERT_TRUE(Eventually([&] { return registry.IsShuttingDown(); }));
    gate.reset();
    EXPECT_TRUE(destroyed.WaitFor(1)) << "destruction waits for a link that nobody closes";
    destroyer.join();
    acceptor = nullptr;
    EXPECT_TRUE(ServerClosed(client.Get()));
    EXPECT_EQ(recorder.events.openedSignal.Count(), recorder.events.closedSignal.Count());
}

} // namespace
} // namespace Halvrin::Network
