// The test network's own promise: what it made is gone once it is destroyed, the
// namespaces and the processes that delay the path alike, so that no test leaves
// anything running on the machine.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TestNetwork.h"

namespace Halvrin::Testing::NetPath {
namespace {

bool NamespaceExists(const std::string& name)
{
    struct stat status { };
    return ::stat(("/var/run/netns/" + name).c_str(), &status) == 0;
}

// Whether `pid` still runs: an ended process that its parent has not reaped yet
// (state Z) counts as ended.
bool Running(int pid)
{
    FILE* stat = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
    if (stat == nullptr)
        return false;
    char state = 0;
    const bool read = std::fscanf(stat, "%*d (%*[^)]) %c", &state) == 1;
    std::fclose(stat);
    return read && state != 'Z';
}

// The processes whose network namespace is `name`.
std::vector<int> ProcessesIn(const std::string& name)
{
    std::vector<int> pids;
    FILE* pipe = ::popen(("ip netns pids " + name + " 2>/dev/null").c_str(), "r");
    if (pipe == nullptr)
        return pids;
    int pid = 0;
    while (std::fscanf(pipe, "%d", &pid) == 1)
        pids.push_back(pid);
    ::pclose(pipe);
    return pids;
}

TEST(TestNetworkTeardown, RemovesItsNamespacesAndEndsItsDelayProcesses)
{
    HALVRIN_NETPATH_REQUIRE_NETWORK();
    std::vector<std::string> namespaces;
    std::vector<int> delayProcesses;
    {
        TestNetwork network;
        ASSERT_TRUE(network.Ok()) << network.Error();
        ASSERT_TRUE(network.Delay(5, 1));
        ASSERT_TRUE(network.Loss(10));
        namespaces = { network.NamespaceOf(Host::A), network.NamespaceOf(Host::B), network.HubNamespace() };
        for (const std::string& name : namespaces)
            EXPECT_TRUE(NamespaceExists(name)) << name;
        delayProcesses = ProcessesIn(network.HubNamespace());
        // The switch, and the filter with its shell and its idle input.
        EXPECT_GE(delayProcesses.size(), 3u);
        // 5 +- 1 ms each way gives round trips from 8 to 12 ms (8.4 ms was seen as the
        // mean of three); without the delay they take a fraction of a millisecond.
        EXPECT_GT(network.RoundTripMicros(3), 5000) << "the delay is not on the path";
    }
    for (const std::string& name : namespaces)
        EXPECT_FALSE(NamespaceExists(name)) << name << " outlived its network";
    for (int pid : delayProcesses)
        EXPECT_FALSE(Running(pid)) << "process " << pid << " outlived its network";
}

} // namespace
} // namespace Halvrin::Testing::NetPath
