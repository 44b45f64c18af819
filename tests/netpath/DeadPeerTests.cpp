// A partition in the middle of a transfer, and a peer host that vanishes: nothing
// reaches the other end any more, not even a reset, so a link learns of it only from
// its own timers. Host a sends to host b when the path is cut; host a's end then has
// data in flight, host b's end is idle.
//  - Keep-alive off: neither end hears anything; the program's own Close still ends
//    both at once, with their closed notifications.
//  - "KeepAlive" on, with the hosts' keep-alive timing shortened: the idle end probes,
//    hears nothing and closes with its notification; the busy end is the program's.
//  - "KeepAlive" on, with the timing and "UserTimeout" set through the link's
//    configuration (the hosts keep their two-hour defaults): both ends close by
//    themselves, the idle one by its probes, the busy one by its unacknowledged data.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "CheckedPairs.h"
#include "Network/Link.h"
#include "Network/LinkConfig.h"
#include "Network/LinkConfigExtensions.h"
#include "Reliability.h"
#include "System/Diagnostics.h"
#include "TestNetwork.h"
#include "TestSupport.h"

namespace Halvrin::Testing::NetPath {
namespace {

namespace Net = ::Halvrin::Network;
using Clock = std::chrono::steady_clock;

enum class Cut { Partition, Vanish };
enum class KeepAlive { Off, HostTiming, LinkTiming };

struct Case {
    Cut cut;
    KeepAlive keepAlive;
};

std::string Name(const Case& c)
{
    const char* cut = c.cut == Cut::Partition ? "Partition" : "Vanish";
    const char* keepAlive = c.keepAlive == KeepAlive::Off ? "KeepAliveOff"
        : c.keepAlive == KeepAlive::HostTiming            ? "KeepAliveHostTiming"
                                                          : "KeepAliveLinkTiming";
    return std::string(cut) + keepAlive;
}

void PrintTo(const Case& c, std::ostream* out)
{
    *out << Name(c);
}

// Runs `call` on an end's link while it is open; false when it is not.
template <class Call> bool OnLink(PairEnd& end, Call&& call)
{
    std::lock_guard<std::mutex> guard(end.sendLock);
    if (end.link == nullptr)
        return false;
    return call(end.link);
}

// The link-timing keys: probe after 2 s idle, every second, 3 times; drop data left
// unacknowledged for 4 s. The error of the first key refused, or Success.
unsigned int SetLinkTiming(Net::Link::_Handle* link)
{
    Net::LinkConfig::_Handle* config = Net::Link::GetConfig(link);
    const std::pair<const char*, int> keys[] = { { "KeepAlive", 1 }, { "KeepAliveIdle", 2 }, { "KeepAliveInterval", 1 },
        { "KeepAliveCount", 3 }, { "UserTimeout", 4000 } };
    for (const auto& [key, value] : keys) {
        if (!Net::LinkConfig::SetValue(config, key, value))
            return System::Diagnostics::GetLastError();
    }
    return Net::ErrorCode::Success;
}

class DeadPeer : public ::testing::TestWithParam<Case> { };

TEST_P(DeadPeer, LinkEndsWithItsClosedNotification)
{
    HALVRIN_NETPATH_REQUIRE_NETWORK();
    const Case c = GetParam();
    TestNetwork network;
    ASSERT_TRUE(network.Ok()) << network.Error();
    ASSERT_TRUE(network.Delay(5, 0));
    if (c.keepAlive == KeepAlive::HostTiming) {
        for (Host host : { Host::A, Host::B }) {
            ASSERT_TRUE(network.Sysctl(host, "net.ipv4.tcp_keepalive_time", "2"));
            ASSERT_TRUE(network.Sysctl(host, "net.ipv4.tcp_keepalive_intvl", "1"));
            ASSERT_TRUE(network.Sysctl(host, "net.ipv4.tcp_keepalive_probes", "3"));
        }
    }

    CheckedPairs pairs(network, 2, 7405);
    ASSERT_TRUE(pairs.Ok());
    Pair* pair = pairs.Connect(1ULL << 40, Side::Connecting, false, 10000);
    ASSERT_NE(pair, nullptr);
    PairEnd& busy = pair->ends[0]; // host a's end, which sends
    PairEnd& idle = pair->ends[1]; // host b's end, which only receives
    ASSERT_TRUE(Eventually([&] { return idle.open.load(); })) << "the accepting end never learnt its pair";

    if (c.keepAlive == KeepAlive::HostTiming) {
        for (PairEnd* end : { &busy, &idle }) {
            OnLink(*end, [](Net::Link::_Handle* link) {
                return Net::LinkConfig::SetValue(Net::Link::GetConfig(link), "KeepAlive", true);
            });
        }
    } else if (c.keepAlive == KeepAlive::LinkTiming) {
        unsigned int error = Net::ErrorCode::Success;
        for (PairEnd* end : { &busy, &idle }) {
            OnLink(*end, [&](Net::Link::_Handle* link) {
                error = SetLinkTiming(link);
                return true;
            });
        }
        if (error == Net::ErrorCode::SocketOptionFailed)
            GTEST_SKIP() << "the socket layer here refuses the keep-alive timing and user-timeout options";
        ASSERT_EQ(error, Net::ErrorCode::Success);
    }

    // A transfer in progress: host a keeps sending until the path is cut and its
    // link's queue backs up.
    std::mutex sendingLock;
    std::condition_variable stopSending;
    bool sending = true;
    std::thread sender([&] {
        std::unique_lock<std::mutex> guard(sendingLock);
        while (sending) {
            guard.unlock();
            const bool queued = pairs.SendSome(*pair, Side::Connecting, 16 * 1024, 256 * 1024) > 0;
            guard.lock();
            // A full queue (the path is cut) drains slowly or never: look again shortly.
            if (!queued)
                stopSending.wait_for(guard, std::chrono::milliseconds(1), [&] { return !sending; });
        }
    });
    EXPECT_TRUE(Eventually([&] { return idle.received >= 512 * 1024; })) << "the transfer never got going";
    ASSERT_TRUE(c.cut == Cut::Partition ? network.Partition() : network.Vanish());
    const auto cutAt = Clock::now();
    const auto msSinceCut
        = [&] { return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - cutAt).count(); };

    long long idleClosedMs = -1, busyClosedMs = -1;
    if (c.keepAlive == KeepAlive::Off) {
        for (PairEnd* end : { &busy, &idle })
            EXPECT_TRUE(OnLink(*end, [](Net::Link::_Handle* link) { return Net::Link::Close(link); }));
        EXPECT_TRUE(Eventually([&] { return CheckedPairs::BothClosed(*pair); }, Limit(std::chrono::seconds(2))))
            << "Close did not end the links of a cut path";
        idleClosedMs = busyClosedMs = msSinceCut();
    } else {
        // Probes after 2 s of silence, 3 more a second apart: about 5 s.
        EXPECT_TRUE(Eventually([&] { return idle.closed.load(); }, Limit(std::chrono::seconds(30))))
            << "keep-alive never ended the idle end";
        idleClosedMs = msSinceCut();
        if (c.keepAlive == KeepAlive::LinkTiming) {
            EXPECT_TRUE(Eventually([&] { return busy.closed.load(); }, Limit(std::chrono::seconds(30))))
                << "the user timeout never ended the sending end";
        } else {
            OnLink(busy, [](Net::Link::_Handle* link) { return Net::Link::Close(link); });
            EXPECT_TRUE(Eventually([&] { return busy.closed.load(); }, Limit(std::chrono::seconds(2))));
        }
        busyClosedMs = msSinceCut();
    }
    {
        std::lock_guard<std::mutex> guard(sendingLock);
        sending = false;
        stopSending.notify_all();
    }
    sender.join();
    pairs.DestroyOwners(Limit(std::chrono::seconds(30)));
    EXPECT_EQ(pairs.Opened(), pairs.Closed()) << "a link was never reported closed";
    EXPECT_EQ(pairs.Corrupted(), 0);
    Reliability::Figure("dead peer, " + Name(c),
        { { "idle_end_closed_after_ms", idleClosedMs }, { "busy_end_closed_after_ms", busyClosedMs },
            { "bytes_before_cut", static_cast<long long>(idle.received.load()) } });
}

INSTANTIATE_TEST_SUITE_P(Cuts, DeadPeer,
    ::testing::Values(Case { Cut::Partition, KeepAlive::Off }, Case { Cut::Partition, KeepAlive::HostTiming },
        Case { Cut::Partition, KeepAlive::LinkTiming }, Case { Cut::Vanish, KeepAlive::Off },
        Case { Cut::Vanish, KeepAlive::HostTiming }, Case { Cut::Vanish, KeepAlive::LinkTiming }),
    [](const ::testing::TestParamInfo<Case>& info) { return Name(info.param); });

} // namespace
} // namespace Halvrin::Testing::NetPath
