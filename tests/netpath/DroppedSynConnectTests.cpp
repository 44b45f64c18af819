// Connects whose SYN is dropped on the way: host b is cut off by the packet filter, so
// nothing answers, neither an acknowledgement nor a reset. Over loopback a connect is
// refused or accepted at once; here it waits, and what ends the wait is the time
// limit, the interrupter, or the kernel giving up after its SYN retries (lowered in
// host a to one retry, which gives up after about 3 seconds instead of about 2 minutes).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Network/Connector.h"
#include "Network/Interrupter.h"
#include "Network/Link.h"
#include "Reliability.h"
#include "System/Diagnostics.h"
#include "System/ThreadPool.h"
#include "TestNetwork.h"
#include "TestSupport.h"

namespace Halvrin::Testing::NetPath {
namespace {

namespace Net = ::Halvrin::Network;
namespace ThreadPool = ::Halvrin::System::Threading::ThreadPool;
using Clock = std::chrono::steady_clock;

constexpr unsigned short kPort = 7404;
// How long past its limit a connect may take to return: the wait is one poll, so a
// second is a lot, and the sanitizer builds stretch it.
const std::chrono::milliseconds kSlack = Limit(std::chrono::milliseconds(1000));

long long MillisecondsSince(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

void Connected(Net::Connector::_Handle*, Net::Link::_Handle*, void*) { }
void ConnectedEx(Net::Connector::_Handle*, Net::Link::_Handle*, void*, void*) { }
void Received(Net::Connector::_Handle*, Net::Link::_Handle*, void*) { }
void Disconnected(Net::Connector::_Handle*, Net::Link::_Handle*, void*) { }

// The sockets of the calling thread's namespace that wait for an answer to their SYN.
int SynSentSockets()
{
    std::ifstream table("/proc/thread-self/net/tcp");
    std::string line;
    std::getline(table, line); // the heading
    int count = 0;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        count += state == "02"; // SYN_SENT
    }
    return count;
}

class DroppedSyn : public ::testing::Test {
protected:
    void SetUp() override
    {
        HALVRIN_NETPATH_REQUIRE_NETWORK();
        network_ = std::make_unique<TestNetwork>();
        ASSERT_TRUE(network_->Ok()) << network_->Error();
        ASSERT_TRUE(network_->Sysctl(Host::A, "net.ipv4.tcp_syn_retries", "1"));
        ASSERT_TRUE(network_->Partition());
        TestNetwork::Enter inA(*network_, Host::A);
        ASSERT_TRUE(inA.Ok());
        pool_ = ThreadPool::CreateHandle(2);
        connector_ = Net::Connector::CreateHandle(pool_, nullptr);
        ASSERT_NE(connector_, nullptr);
        Net::Connector::SetOnConnected(connector_, &Connected, nullptr);
        Net::Connector::SetOnConnectedEx(connector_, &ConnectedEx, nullptr);
        Net::Connector::SetOnReceived(connector_, &Received, nullptr);
        Net::Connector::SetOnDisconnected(connector_, &Disconnected, nullptr);
    }

    void TearDown() override
    {
        Net::Connector::DestroyHandle(connector_);
        ThreadPool::DestroyHandle(pool_);
        network_.reset();
    }

    // Waits until `count` connects of host a wait for their SYN to be answered.
    bool WaitForSynSent(int count)
    {
        TestNetwork::Enter inA(*network_, Host::A);
        return Eventually([&] { return SynSentSockets() >= count; });
    }

    std::unique_ptr<TestNetwork> network_;
    ThreadPool::_Handle* pool_ = nullptr;
    Net::Connector::_Handle* connector_ = nullptr;
};

// One connect from host a, timed: its result, its last error and how long it took.
struct Attempt {
    bool result = true;
    unsigned int error = 0;
    long long ms = 0;
};

template <class Call> Attempt Timed(TestNetwork& network, Call&& call)
{
    TestNetwork::Enter inA(network, Host::A);
    Attempt attempt;
    const auto start = Clock::now();
    attempt.result = call();
    attempt.error = System::Diagnostics::GetLastError();
    attempt.ms = MillisecondsSince(start);
    return attempt;
}

TEST_F(DroppedSyn, TimeLimitEndsTheConnectWithTimedOut)
{
    struct Case {
        int limitMs;
        bool extended;
    };
    for (const Case& c : { Case { 300, false }, Case { 1200, false }, Case { 1200, true }, Case { 2000, true } }) {
        const Attempt attempt = Timed(*network_, [&] {
            return c.extended ? Net::Connector::ConnectEx(connector_, kAddressB, kPort, c.limitMs, nullptr)
                              : Net::Connector::Connect(connector_, kAddressB, kPort, c.limitMs);
        });
        Reliability::Figure("connect with a dropped SYN and a limit",
            { { "limit_ms", c.limitMs }, { "extended", c.extended }, { "returned_after_ms", attempt.ms } });
        EXPECT_FALSE(attempt.result);
        EXPECT_EQ(attempt.error, Net::ErrorCode::TimedOut) << "limit " << c.limitMs;
        EXPECT_GE(attempt.ms, c.limitMs - 20) << "returned before its limit";
        EXPECT_LE(attempt.ms, c.limitMs + kSlack.count()) << "returned long after its limit";
    }
}

TEST_F(DroppedSyn, InterrupterEndsAWaitingConnectEarly)
{
    Net::Interrupter::_Handle* interrupter = Net::Interrupter::CreateHandle();
    ASSERT_NE(interrupter, nullptr);
    constexpr int kLimitMs = 60000;
    std::atomic<bool> waiting { false };
    std::thread setter([&] {
        // Set only once the connect is known to wait for its SYN's answer.
        waiting = WaitForSynSent(1);
        Net::Interrupter::Set(interrupter);
    });
    const Attempt attempt = Timed(
        *network_, [&] { return Net::Connector::Connect(connector_, kAddressB, kPort, kLimitMs, interrupter); });
    setter.join();
    Net::Interrupter::DestroyHandle(interrupter);
    Reliability::Figure("connect with a dropped SYN, interrupted", { { "returned_after_ms", attempt.ms } });
    EXPECT_TRUE(waiting.load()) << "the connect never sent its SYN";
    EXPECT_FALSE(attempt.result);
    EXPECT_EQ(attempt.error, Net::ErrorCode::Interrupted);
    EXPECT_LT(attempt.ms, kLimitMs / 4) << "the interrupter did not end the wait";
}

// Without a limit of the connector's own, or with one longer than the kernel's, the
// kernel's giving up is the connect's failure.
TEST_F(DroppedSyn, ConnectsWithoutALimitFailWhenTheKernelGivesUp)
{
    std::vector<Attempt> attempts(4);
    std::vector<std::thread> threads;
    threads.emplace_back(
        [&] { attempts[0] = Timed(*network_, [&] { return Net::Connector::Connect(connector_, kAddressB, kPort); }); });
    threads.emplace_back([&] {
        attempts[1]
            = Timed(*network_, [&] { return Net::Connector::ConnectEx(connector_, kAddressB, kPort, nullptr); });
    });
    threads.emplace_back([&] {
        attempts[2] = Timed(*network_, [&] { return Net::Connector::Connect(connector_, kAddressB, kPort, 60000); });
    });
    threads.emplace_back([&] {
        attempts[3] = Timed(*network_,
            [&] { return Net::Connector::ConnectEx(connector_, kAddressB, kPort, 60000, nullptr, nullptr); });
    });
    for (std::thread& thread : threads)
        thread.join();
    const char* forms[] = { "Connect", "ConnectEx", "Connect with a 60 s limit", "ConnectEx with a 60 s limit" };
    for (std::size_t i = 0; i < attempts.size(); ++i) {
        Reliability::Figure(std::string("connect with a dropped SYN, the kernel gives up: ") + forms[i],
            { { "returned_after_ms", attempts[i].ms } });
        EXPECT_FALSE(attempts[i].result) << forms[i];
        EXPECT_EQ(attempts[i].error, Net::ErrorCode::ConnectFailed) << forms[i];
        // One retry: the SYN at 0 s, again at 1 s, given up at about 3 s.
        EXPECT_GE(attempts[i].ms, 2000) << forms[i] << " gave up before the kernel did";
        EXPECT_LE(attempts[i].ms, 3000 + Limit(std::chrono::milliseconds(5000)).count()) << forms[i];
    }
}

// One interrupter shared by several waiting connects ends them all, and the connector
// can go at once afterwards: the way to destroy a connector whose connects wait.
TEST_F(DroppedSyn, OneInterrupterEndsEveryWaitingConnectAndTheConnectorGoesAtOnce)
{
    constexpr int kConnects = 4;
    Net::Interrupter::_Handle* interrupter = Net::Interrupter::CreateHandle();
    ASSERT_NE(interrupter, nullptr);
    std::vector<Attempt> attempts(kConnects);
    std::vector<std::thread> threads;
    for (int i = 0; i < kConnects; ++i) {
        threads.emplace_back([&, i] {
            attempts[i] = Timed(*network_, [&] {
                return i % 2 == 0 ? Net::Connector::Connect(connector_, kAddressB, kPort, 0, interrupter)
                                  : Net::Connector::ConnectEx(connector_, kAddressB, kPort, 0, interrupter, nullptr);
            });
        });
    }
    const bool waiting = WaitForSynSent(kConnects);
    Net::Interrupter::Set(interrupter);
    for (std::thread& thread : threads)
        thread.join();
    const auto start = Clock::now();
    Net::Connector::DestroyHandle(connector_);
    const long long destroyMs = MillisecondsSince(start);
    connector_ = nullptr;
    Net::Interrupter::DestroyHandle(interrupter);
    long long slowest = 0;
    for (const Attempt& attempt : attempts)
        slowest = std::max(slowest, attempt.ms);
    Reliability::Figure("connects waiting on dropped SYNs, one interrupter, then destroy",
        { { "slowest_connect_ms", slowest }, { "destroy_ms", destroyMs } });
    EXPECT_TRUE(waiting) << "not every connect sent its SYN";
    for (const Attempt& attempt : attempts) {
        EXPECT_FALSE(attempt.result);
        EXPECT_EQ(attempt.error, Net::ErrorCode::Interrupted);
    }
    EXPECT_LT(destroyMs, 1000 * HALVRIN_TEST_SCALE);
}

// Disabled until DestroyHandle waits for the connects in flight: a connect that is
// still waiting when the connector is destroyed has read the connector on its way in
// and reads it again on its way out when it connects after all, with nothing ordering
// those reads before the destruction (the thread sanitizer reports the race; a
// connect that succeeds afterwards hands its socket to a destroyed connector). What
// it should show: DestroyHandle ends the waiting connects and returns promptly.
TEST_F(DroppedSyn, DISABLED_DestroyWithConnectsWaitingReturnsPromptly)
{
    constexpr int kConnects = 4;
    std::vector<Attempt> attempts(kConnects);
    std::vector<std::thread> threads;
    for (int i = 0; i < kConnects; ++i) {
        threads.emplace_back([&, i] {
            attempts[i] = Timed(*network_, [&] { return Net::Connector::Connect(connector_, kAddressB, kPort); });
        });
    }
    ASSERT_TRUE(WaitForSynSent(kConnects));
    const auto start = Clock::now();
    Net::Connector::DestroyHandle(connector_);
    const long long destroyMs = MillisecondsSince(start);
    connector_ = nullptr;
    for (std::thread& thread : threads)
        thread.join();
    Reliability::Figure("destroy with connects waiting on dropped SYNs", { { "destroy_ms", destroyMs } });
    EXPECT_LT(destroyMs, 1000 * HALVRIN_TEST_SCALE) << "DestroyHandle did not end the waiting connects";
    for (const Attempt& attempt : attempts)
        EXPECT_FALSE(attempt.result);
}

// The contrast: a host that answers the SYN with a reset refuses at once, whatever the
// limit, and the path itself is fine (the same connect succeeds once the rule goes).
TEST(RejectedSyn, ResetFailsTheConnectAtOnceAndTheHealedPathConnects)
{
    HALVRIN_NETPATH_REQUIRE_NETWORK();
    TestNetwork network;
    ASSERT_TRUE(network.Ok()) << network.Error();
    ASSERT_TRUE(network.Delay(10, 0));
    ASSERT_TRUE(network.Reject(kPort));
    ThreadPool::_Handle* pool = nullptr;
    {
        TestNetwork::Enter inA(network, Host::A);
        pool = ThreadPool::CreateHandle(2);
    }
    Net::Connector::_Handle* connector = Net::Connector::CreateHandle(pool, nullptr);
    ASSERT_NE(connector, nullptr);
    Signal connected;
    Net::Connector::SetOnConnected(
        connector,
        [](Net::Connector::_Handle*, Net::Link::_Handle*, void* data) { static_cast<Signal*>(data)->Notify(); },
        &connected);
    Net::Connector::SetOnReceived(connector, &Received, nullptr);
    Net::Connector::SetOnDisconnected(connector, &Disconnected, nullptr);

    const Attempt refused = Timed(network, [&] { return Net::Connector::Connect(connector, kAddressB, kPort, 10000); });
    // Host b listens only once the rule is gone, so that the reset is the filter's.
    ASSERT_TRUE(network.Heal());
    int listener = -1;
    {
        TestNetwork::Enter inB(network, Host::B);
        listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_port = htons(kPort);
        ::inet_pton(AF_INET, kAddressB, &address.sin_addr);
        ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        ASSERT_EQ(::listen(listener, 4), 0);
    }
    const Attempt healed = Timed(network, [&] { return Net::Connector::Connect(connector, kAddressB, kPort, 10000); });
    EXPECT_TRUE(connected.WaitFor(1)) << "the connected link was never reported";
    Net::Connector::DestroyHandle(connector);
    ThreadPool::DestroyHandle(pool);
    ::close(listener);

    Reliability::Figure("connect answered by a reset, 20 ms round trip",
        { { "refused_after_ms", refused.ms }, { "connected_after_healing_ms", healed.ms } });
    EXPECT_FALSE(refused.result);
    EXPECT_EQ(refused.error, Net::ErrorCode::ConnectFailed);
    EXPECT_LT(refused.ms, 2000 * HALVRIN_TEST_SCALE) << "a reset should end the connect after one round trip";
    EXPECT_TRUE(healed.result);
    EXPECT_EQ(healed.error, Net::ErrorCode::Success);
}

} // namespace
} // namespace Halvrin::Testing::NetPath
