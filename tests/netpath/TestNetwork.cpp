/*
 * Builds and changes a test network by running shell commands, nearly all through one script that
 * is given a command word and the network's name. The constructor picks a unique name and a
 * temporary directory, lists both for emergency removal and brings the network up; the destructor
 * undoes this in turn. The methods that shape the traffic only assemble arguments for Run, while
 * the measuring ones parse the text a command printed and give -1 when they cannot. Enter works
 * without the shell, moving just the calling thread between namespaces.
 */
#include "TestNetwork.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#ifndef HALVRIN_TESTNET_SCRIPT
#error "HALVRIN_TESTNET_SCRIPT names the script that builds the test network"
#endif

namespace Halvrin::Testing::NetPath {
namespace {

// Runs a shell command; true when it exits with 0. Its output (both streams) goes to
// `output`, or is dropped.
bool Shell(const std::string& command, std::string* output)
{
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr)
        return false;
    std::string text;
    char buffer[512];
    std::size_t read = 0;
    // The output is read to its end even when the caller wants none, so the command cannot block
    // on a full pipe before pclose waits for it.
    while ((read = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0)
        text.append(buffer, read);
    const int status = ::pclose(pipe);
    if (output != nullptr)
        *output = text;
    // A command ended by a signal counts as failed, just like a non-zero exit.
    return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Makes the text one shell word. A single quote cannot be escaped inside single quotes, so each
// one closes the quoting, adds an escaped quote and opens it again.
std::string Quoted(const std::string& text)
{
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    return quoted + "'";
}

std::string Probe()
{
    if (::geteuid() != 0)
        return "the tests need root to make network namespaces";
    for (const char* tool : { "ip", "nft", "vde_switch", "wirefilter", "ping" }) {
        if (!Shell(std::string("command -v ") + tool, nullptr))
            return std::string("`") + tool + "` is not installed (scripts/setup installs it)";
    }
    // Being root is not enough where the kernel or a container forbids namespaces, so one is
    // really made and deleted again.
    const std::string name = "hnp" + std::to_string(::getpid()) + "probe";
    std::string output;
    if (!Shell("ip netns add " + name, &output))
        return "the kernel refuses a network namespace: " + output;
    Shell("ip netns delete " + name, nullptr);
    // What test processes that died (a sanitizer report, a watchdog) left behind.
    Shell(std::string(HALVRIN_TESTNET_SCRIPT) + " sweep", nullptr);
    return "";
}

// The networks that are up, for RemoveAll.
std::mutex liveLock;
std::set<std::pair<std::string, std::string>> live; // name and delay directory

} // namespace

const std::string& WhyUnavailable()
{
    // Initialized on the first call, also when several threads call at once; later calls return
    // the same answer without probing again.
    static const std::string reason = Probe();
    return reason;
}

TestNetwork::TestNetwork()
{
    // With process 123 the names run hnp123n0, hnp123n1 and so on, distinct within the process and
    // from other running ones.
    static std::atomic<int> made { 0 };
    name_ = "hnp" + std::to_string(::getpid()) + "n" + std::to_string(made++);
    std::string pattern = (std::filesystem::temp_directory_path() / "halvrin-netpath-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's, so it needs a writable, zero-terminated copy.
    std::vector<char> directory(pattern.begin(), pattern.end());
    directory.push_back('\0');
    if (::mkdtemp(directory.data()) == nullptr) {
        error_ = "no directory for the delay processes";
        return;
    }
    directory_ = directory.data();
    std::string output;
    {
        // Listed before the script runs, so RemoveAll can also take down a network that is only
        // half built.
        std::lock_guard<std::mutex> guard(liveLock);
        live.emplace(name_, directory_);
    }
    ok_ = Run("up", "", &output);
    if (!ok_)
        error_ = "the test network could not be made: " + output;
}

TestNetwork::~TestNetwork()
{
    {
        // Taken off the list first, so RemoveAll does not start a second removal of the same
        // network.
        std::lock_guard<std::mutex> guard(liveLock);
        live.erase({ name_, directory_ });
    }
    std::string output;
    // Runs after a failed start too, to clear whatever was made. Without a directory the quoting
    // still passes an empty argument.
    if (!Run("down", Quoted(directory_), &output))
        std::fprintf(stderr, "the test network %s was not removed cleanly: %s\n", name_.c_str(), output.c_str());
    if (!directory_.empty())
        Shell("rm -rf " + Quoted(directory_), nullptr);
}

void TestNetwork::RemoveAll() noexcept
{
    std::lock_guard<std::mutex> guard(liveLock);
    for (const auto& [name, directory] : live)
        Shell(std::string(HALVRIN_TESTNET_SCRIPT) + " down " + name + " " + Quoted(directory), nullptr);
    live.clear();
}

// The arguments go to the shell as they are, so callers quote what needs it. Loss(10) on hnp123n0
// ends in `loss hnp123n0 10`.
bool TestNetwork::Run(const std::string& command, const std::string& arguments, std::string* output)
{
    return Shell(std::string(HALVRIN_TESTNET_SCRIPT) + " " + command + " " + name_ + " " + arguments, output);
}

bool TestNetwork::Delay(int ms, int jitter)
{
    return Run("delay", Quoted(directory_) + " " + std::to_string(ms) + " " + std::to_string(jitter));
}

bool TestNetwork::Loss(int permille)
{
    return Run("loss", std::to_string(permille));
}

bool TestNetwork::Partition()
{
    return Run("partition", "");
}

bool TestNetwork::Reject(unsigned short port)
{
    return Run("reject", std::to_string(port));
}

bool TestNetwork::Heal()
{
    return Run("heal", "");
}

bool TestNetwork::Vanish()
{
    return Run("vanish", "");
}

long long TestNetwork::Dropped()
{
    std::string output;
    if (!Run("dropped", "", &output))
        return -1;
    // Reads the leading number and ignores the line end after it.
    return std::strtoll(output.c_str(), nullptr, 10);
}

long long TestNetwork::UdpReceiveErrors(Host host)
{
    // Two "Udp:" lines: the names, then the values in the same order.
    std::string output;
    // The counters are per namespace, so the file has to be read by a process inside the host's
    // own.
    if (!Shell("ip netns exec " + NamespaceOf(host) + " grep '^Udp:' /proc/net/snmp", &output))
        return -1;
    const std::size_t split = output.find('\n');
    if (split == std::string::npos)
        return -1;
    std::istringstream names(output.substr(0, split)), values(output.substr(split + 1));
    std::string name, value;
    // Both lines are walked in step, so a value is found by its column's name and not by a fixed
    // position, which may differ between kernels.
    while (names >> name && values >> value) {
        if (name == "RcvbufErrors")
            return std::strtoll(value.c_str(), nullptr, 10);
    }
    return -1;
}

bool TestNetwork::Sysctl(Host host, const std::string& key, const std::string& value)
{
    // Key and value are quoted together, so a setting made of several numbers stays one argument.
    return Shell("ip netns exec " + NamespaceOf(host) + " sysctl -qw " + Quoted(key + "=" + value), nullptr);
}

long long TestNetwork::RoundTripMicros(int count)
{
    std::string output;
    // The exit status is not used; whether a summary line was printed decides the result.
    Shell("ip netns exec " + NamespaceOf(Host::A) + " ping -q -n -c " + std::to_string(count) + " -i 0.05 -W 2 "
            + kAddressB,
        &output);
    // "rtt min/avg/max/mdev = 20.364/21.731/27.561/1.763 ms"
    const std::size_t equals = output.find(" = ");
    // The mean is the second number, after the first slash behind the equals sign: 21.731 ms in
    // the line above becomes about 21731 microseconds.
    const std::size_t slash = equals == std::string::npos ? std::string::npos : output.find('/', equals);
    if (slash == std::string::npos)
        return -1;
    return static_cast<long long>(std::strtod(output.c_str() + slash + 1, nullptr) * 1000.0);
}

std::string TestNetwork::NamespaceOf(Host host) const
{
    return name_ + (host == Host::A ? "-a" : "-b");
}

TestNetwork::Enter::Enter(const TestNetwork& network, Host host)
{
    // Opened before the switch, as the way back. It goes through thread-self because the network
    // namespace belongs to the thread, and another thread may be in a different one.
    previous_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    const std::string path = "/var/run/netns/" + network.NamespaceOf(host);
    const int target = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // If any step fails the thread stays where it was, and Ok() returns false.
    entered_ = previous_ >= 0 && target >= 0 && ::setns(target, CLONE_NEWNET) == 0;
    if (target >= 0)
        ::close(target);
}

// Must run on the thread that made the object, since setns moves only its caller. Nested scopes
// unwind correctly, each returning to the namespace it found.
TestNetwork::Enter::~Enter()
{
    if (previous_ < 0)
        return;
    if (entered_ && ::setns(previous_, CLONE_NEWNET) != 0) {
        // A thread left in a test host would make its later sockets there, where
        // nothing that expects loopback answers: better to stop here.
        std::fprintf(stderr, "could not return to the previous network namespace: %s\n", std::strerror(errno));
        std::abort();
    }
    ::close(previous_);
}

} // namespace Halvrin::Testing::NetPath
