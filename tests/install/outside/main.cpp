// A program outside the project, built against the installed package only: it includes
// every installed header of the interface, makes an endpoint and an interrupter, and
// echoes one message over loopback through an acceptor and a connector on a pool.
// Exits 0 when all of it worked.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "Network/Acceptor.h"
#include "Network/AcceptorExtensions.h"
#include "Network/Connector.h"
#include "Network/DatagramLink.h"
#include "Network/DatagramLinkExtensions.h"
#include "Network/Endpoint.h"
#include "Network/Filter.h"
#include "Network/FilterChain.h"
#include "Network/Interrupter.h"
#include "Network/Link.h"
#include "Network/LinkConfig.h"
#include "Network/LinkExtensions.h"
#include "Platform/Sockets.h"
#include "System/Diagnostics.h"
#include "System/SmartHeap.h"
#include "System/Stream.h"
#include "System/ThreadPool.h"
#include "System/Threading.h"

namespace Network = Halvrin::Network;
namespace Stream = Halvrin::System::Stream;
namespace ThreadPool = Halvrin::System::Threading::ThreadPool;
using Link = Network::Link::_Handle;

namespace {

// Main registers every callback with null user data, so the client callbacks and the waiting main
// thread meet in the one global `client`, guarded by its lock. The text goes from Connected to
// Echo and back to Received, which gathers the pieces and closes the link once seven bytes are in.
// Disconnected then sets the closed flag and wakes main, which compares the text. Apart from that
// close, each receive callback asks for the next Recv itself.
struct Client {
    std::mutex lock;
    std::condition_variable changed;
    std::string received;
    bool closed = false;
} client;

// Takes everything the link has buffered. The size is read under the same lock as the bytes, so
// the two agree, and the result is a copy that stays usable after the unlock. An empty stream
// gives an empty string.
std::string Drain(Link* link)
{
    Stream::_Handle* stream = Network::Link::LockReadStream(link);
    std::string bytes(Stream::GetSize(stream), '\0');
    Stream::Read(stream, bytes.data(), static_cast<unsigned int>(bytes.size()));
    Network::Link::UnlockReadStream(link);
    return bytes;
}

void Echo(Network::Acceptor::_Handle*, Link* link, void*)
{
    const std::string bytes = Drain(link);
    if (!bytes.empty())
        Network::Link::Send(link, bytes.data(), static_cast<unsigned int>(bytes.size()));
    // Asked for again even when nothing was echoed, so the rest of a message that arrives in
    // pieces is still read.
    Network::Link::Recv(link, 4096);
}
void Accepted(Network::Acceptor::_Handle*, Link* link, void*)
{
    Network::Link::Recv(link, 4096);
}
void Ignore(Network::Acceptor::_Handle*, Link*, void*) { }

void Connected(Network::Connector::_Handle*, Link* link, void*)
{
    // 7 is the length of the text without its terminator. Received waits for the same count and
    // main compares the same text, so the three must change together.
    Network::Link::Send(link, "outside", 7);
    Network::Link::Recv(link, 4096);
}
void Received(Network::Connector::_Handle*, Link* link, void*)
{
    const std::string bytes = Drain(link);
    bool complete = false;
    {
        // The inner braces release the lock before Close or Recv is called. Disconnected takes
        // this same mutex, which is not recursive, so a callback made from inside Close would
        // otherwise block forever.
        std::lock_guard<std::mutex> guard(client.lock);
        client.received += bytes;
        // TCP keeps no message boundaries: "outs" gives 4 and asks for more, then "ide" makes 7
        // and closes.
        complete = client.received.size() >= 7;
    }
    if (complete)
        Network::Link::Close(link);
    else
        Network::Link::Recv(link, 4096);
}
void Disconnected(Network::Connector::_Handle*, Link*, void*)
{
    std::lock_guard<std::mutex> guard(client.lock);
    // Set under the lock, so the change cannot fall between main's test of the flag and its wait.
    client.closed = true;
    client.changed.notify_all();
}

bool Check(bool condition, const char* what)
{
    if (!condition)
        std::printf("failed: %s (last error %u)\n", what, Halvrin::System::Diagnostics::GetLastError());
    return condition;
}

} // namespace

int main()
{
    bool ok = true;
    Network::Endpoint::_Handle* endpoint
        = Network::Endpoint::CreateHandle("10.1.2.3", 4567, Network::IP::Version::IPv4);
    char address[16] = {};
    unsigned short port = 0;
    // With bool operands, &= still evaluates its right side, so later checks run and print after
    // an earlier one has failed.
    ok &= Check(Network::Endpoint::GetIPAddress(endpoint, address, sizeof(address))
            && std::strcmp(address, "10.1.2.3") == 0 && Network::Endpoint::GetPort(endpoint, &port) && port == 4567,
        "an endpoint");
    Network::Endpoint::DestroyHandle(endpoint);

    Network::Interrupter::_Handle* interrupter = Network::Interrupter::CreateHandle();
    bool wasSet = false;
    ok &= Check(Network::Interrupter::Set(interrupter) && Network::Interrupter::Reset(interrupter, &wasSet) && wasSet,
        "an interrupter");
    Network::Interrupter::DestroyHandle(interrupter);

    ThreadPool::_Handle* pool = ThreadPool::CreateHandle(2);
    Network::Acceptor::_Handle* acceptor = Network::Acceptor::CreateHandle(pool, nullptr);
    Network::Acceptor::SetOnAccepted(acceptor, Accepted, nullptr);
    Network::Acceptor::SetOnReceived(acceptor, Echo, nullptr);
    Network::Acceptor::SetOnClosed(acceptor, Ignore, nullptr);
    // On a port the system picks, read back through the installed extension header.
    Network::Acceptor::AddBinding(acceptor, "127.0.0.1", 0, false);
    ok &= Check(Network::Acceptor::Start(acceptor), "listening");
    // Read only after Start, because a binding on port 0 has no port until it listens.
    const unsigned short serverPort = Network::Acceptor::GetListeningPort(acceptor, "127.0.0.1", 0);
    ok &= Check(serverPort != 0, "the listening port");

    Network::Connector::_Handle* connector = Network::Connector::CreateHandle(pool, nullptr);
    Network::Connector::SetOnConnected(connector, Connected, nullptr);
    Network::Connector::SetOnReceived(connector, Received, nullptr);
    Network::Connector::SetOnDisconnected(connector, Disconnected, nullptr);
    // A failed earlier check skips the connection altogether, as serverPort may then be 0.
    if (ok && Check(Network::Connector::Connect(connector, "127.0.0.1", serverPort, 5000), "connecting")) {
        std::unique_lock<std::mutex> guard(client.lock);
        // The wait returns the value of the flag, so a close that came first passes at once and a
        // timeout counts as a failure. The lock is held again on return, which covers the read of
        // received.
        ok &= Check(client.changed.wait_for(guard, std::chrono::seconds(30), [] { return client.closed; })
                && client.received == "outside",
            "the echo");
    } else {
        ok = false;
    }
    // The guard has gone out of scope by now, so a late Disconnected can still take the lock. The
    // pool goes last because both objects were created on it.
    Network::Connector::DestroyHandle(connector);
    Network::Acceptor::DestroyHandle(acceptor);
    ThreadPool::DestroyHandle(pool);

    std::printf("%s\n", ok ? "the installed package works" : "the installed package failed");
    return ok ? 0 : 1;
}
