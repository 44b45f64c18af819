// A test network of two hosts, each a network namespace of its own, joined through a
// bridge in a third namespace (testnet.sh beside this file builds it). The test makes
// it, switches its own threads into one host or the other to make sockets there, and
// adds delay, loss, a partition or resets between them; the destructor ends every
// process the network started and removes the namespaces, also when the test fails.
//
// A socket belongs to the namespace of the thread that made it, for its whole life,
// and a thread inherits the namespace of the thread that starts it. So a pool made
// while the test thread is in host a has its threads there, a connect made in host a
// leaves from there, and an acceptor started in host b listens (and accepts) there.
#pragma once

#include <string>

namespace Halvrin::Testing::NetPath {

// The two hosts and their addresses; the addresses exist only inside the namespaces.
enum class Host { A, B };
inline constexpr const char* kAddressA = "10.231.87.1";
inline constexpr const char* kAddressB = "10.231.87.2";

// Why a test network cannot be made here (not root, no `ip`, no nftables, the kernel
// refuses namespaces), or empty when it can. Checked once per process.
const std::string& WhyUnavailable();

// Skips the running test with the reason when the network cannot be made.
#define HALVRIN_NETPATH_REQUIRE_NETWORK()                                                                              \
    do {                                                                                                               \
        if (!::Halvrin::Testing::NetPath::WhyUnavailable().empty())                                                    \
            GTEST_SKIP() << "no test network: " << ::Halvrin::Testing::NetPath::WhyUnavailable();                      \
    } while (false)

class TestNetwork {
public:
    // Makes the namespaces; Ok() tells whether that worked (the reason is in Error()).
    TestNetwork();
    ~TestNetwork();
    TestNetwork(const TestNetwork&) = delete;
    TestNetwork& operator=(const TestNetwork&) = delete;

    bool Ok() const { return ok_; }
    const std::string& Error() const { return error_; }

    // Each direction of host a's link waits `ms` milliseconds, plus or minus `jitter`;
    // the round trip between the hosts grows by about twice `ms`. Once per network.
    bool Delay(int ms, int jitter);
    // Drops `permille` of the IPv4 packets that host b sends and of those sent to it.
    bool Loss(int permille);
    // Drops every IPv4 packet to and from host b.
    bool Partition();
    // Host b answers every TCP segment to `port` with a reset.
    bool Reject(unsigned short port);
    // Removes the loss, partition and reject rules.
    bool Heal();
    // Unplugs host b from the bridge: its peers hear nothing more, not even a reset.
    bool Vanish();
    // The packets dropped so far by the loss and partition rules; -1 when unreadable.
    long long Dropped();
    // Datagrams that a host's UDP sockets could not queue, as its kernel counts them
    // (RcvbufErrors); -1 when unreadable.
    long long UdpReceiveErrors(Host host);
    // Sets a kernel setting of one host's network stack, "net.ipv4.tcp_syn_retries" say.
    bool Sysctl(Host host, const std::string& key, const std::string& value);
    // The mean round trip between the hosts in microseconds, from `count` pings sent
    // from host a; -1 when none came back.
    long long RoundTripMicros(int count);

    // Removes every test network of this process that is still up; for a watchdog
    // that is about to end the process, whose destructors will not run.
    static void RemoveAll() noexcept;

    // The namespace's name of a host, for its path under /var/run/netns, and of the
    // hub, where the bridge and the delay processes are.
    std::string NamespaceOf(Host host) const;
    std::string HubNamespace() const { return name_ + "-hub"; }

    // Puts the calling thread into a host's namespace for the scope's life, and back
    // into the one it was in before.
    class Enter {
    public:
        Enter(const TestNetwork& network, Host host);
        ~Enter();
        Enter(const Enter&) = delete;
        Enter& operator=(const Enter&) = delete;
        bool Ok() const { return entered_; }

    private:
        int previous_ = -1;
        bool entered_ = false;
    };

private:
    bool Run(const std::string& command, const std::string& arguments, std::string* output = nullptr);

    std::string name_;
    std::string directory_; // the delay processes' sockets, logs and process numbers
    bool ok_ = false;
    std::string error_;
};

} // namespace Halvrin::Testing::NetPath
