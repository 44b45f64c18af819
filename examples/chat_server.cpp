// A chat server: every line a client sends goes to every other client.
//
//   chat_server [PORT] [--seconds N]
//
// Listens on 127.0.0.1:PORT (with no PORT or 0, on a free port) and prints the port.
// A client that connects is greeted with "welcome ADDRESS:PORT, N others here" once it
// is in the room; from then on it receives "ADDRESS:PORT: LINE" for every line that
// another client sends. A client whose line grows beyond MaxLineLength without an end
// is closed. Serves until Ctrl-C or SIGTERM (a console's Ctrl-C, Ctrl-Break or close on
// Windows), or for at most N seconds.
//
// What it shows: a registry of links that holds a reference to each, taken when the
// link is accepted and given back when it is closed; state of the program's own on
// every link, freed by the link's release function; and a read stream cut into lines,
// with the unfinished end of a line kept until the rest arrives.
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "ExampleSupport.h"
#include "Network/Acceptor.h"
#include "Network/Endpoint.h"
#include "Network/Link.h"
#include "System/Stream.h"
#include "System/ThreadPool.h"
#include "support/StopRequest.h"

namespace Network = Halvrin::Network;
namespace Stream = Halvrin::System::Stream;
namespace ThreadPool = Halvrin::System::Threading::ThreadPool;
using Link = Network::Link::_Handle;

namespace {

constexpr unsigned int ReceiveSize = 4096;
constexpr std::size_t MaxLineLength = 4096;

// The links of the room, each with a reference of the room's own.
struct Room {
    std::mutex lock;
    std::vector<Link*> links;
};

// What the server keeps on each link, as the link's data. Only the link's own
// callbacks touch it, and they run one at a time.
struct Member {
    std::string name; // the client's address and port
    std::string unfinishedLine;
};

void FreeMember(Link*, void* member)
{
    delete static_cast<Member*>(member);
}

// Sends `text` to every link of the room but `from`. The registry lock is held only to
// take a reference to each link, so no send runs under it.
void SendToOthers(Room& room, Link* from, const std::string& text)
{
    std::vector<Link*> others;
    {
        std::lock_guard<std::mutex> guard(room.lock);
        for (Link* link : room.links) {
            if (link != from) {
                Network::Link::AddRef(link);
                others.push_back(link);
            }
        }
    }
    for (Link* link : others) {
        Network::Link::Send(link, text.data(), static_cast<unsigned int>(text.size()));
        Network::Link::Release(link);
    }
}

void Accepted(Network::Acceptor::_Handle*, Link* link, void* userData)
{
    auto& room = *static_cast<Room*>(userData);
    char address[16] = {};
    unsigned short port = 0;
    Network::Endpoint::GetIPAddress(Network::Link::GetRemoteEndpoint(link), address, sizeof(address));
    Network::Endpoint::GetPort(Network::Link::GetRemoteEndpoint(link), &port);
    auto* member = new Member { std::string(address) + ":" + std::to_string(port), {} };
    // The release function gets the user data given here, so that is the member too.
    Network::Link::SetData(link, member, FreeMember, member);

    std::size_t others = 0;
    Network::Link::AddRef(link);
    {
        std::lock_guard<std::mutex> guard(room.lock);
        others = room.links.size();
        room.links.push_back(link);
    }
    const std::string welcome = "welcome " + member->name + ", " + std::to_string(others) + " others here\n";
    Network::Link::Send(link, welcome.data(), static_cast<unsigned int>(welcome.size()));
    std::printf("%s joined\n", member->name.c_str());
    Network::Link::Recv(link, ReceiveSize);
}

void Received(Network::Acceptor::_Handle*, Link* link, void* userData)
{
    auto& room = *static_cast<Room*>(userData);
    auto* member = static_cast<Member*>(Network::Link::GetData(link));
    std::string& text = member->unfinishedLine;

    const std::size_t start = text.size();
    Stream::_Handle* stream = Network::Link::LockReadStream(link);
    text.resize(start + Stream::GetSize(stream));
    Stream::Read(stream, text.data() + start, static_cast<unsigned int>(text.size() - start));
    Network::Link::UnlockReadStream(link);

    // Hand on every whole line; what follows the last line end waits for the rest.
    std::size_t lineStart = 0;
    for (std::size_t end; (end = text.find('\n', lineStart)) != std::string::npos; lineStart = end + 1) {
        std::size_t length = end - lineStart;
        if (length > 0 && text[end - 1] == '\r')
            --length;
        SendToOthers(room, link, member->name + ": " + text.substr(lineStart, length) + "\n");
    }
    text.erase(0, lineStart);

    if (text.size() > MaxLineLength) {
        std::printf("%s sent a line longer than %zu bytes; closing it\n", member->name.c_str(), MaxLineLength);
        Network::Link::Close(link);
        return;
    }
    Network::Link::Recv(link, ReceiveSize);
}

void Closed(Network::Acceptor::_Handle*, Link* link, void* userData)
{
    auto& room = *static_cast<Room*>(userData);
    std::printf("%s left\n", static_cast<Member*>(Network::Link::GetData(link))->name.c_str());
    {
        std::lock_guard<std::mutex> guard(room.lock);
        std::erase(room.links, link);
    }
    // The room's reference; a send to this link still under way holds its own.
    Network::Link::Release(link);
}

int Usage()
{
    std::fprintf(stderr, "usage: chat_server [PORT] [--seconds N]\n");
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    // Before the pool makes its threads, which inherit what is watched.
    Example::WatchForStopRequest();
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    unsigned long port = 0;
    unsigned long seconds = 0;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--seconds") == 0) {
            if (++i == argc || !Example::ParseNumber(argv[i], 24 * 3600, &seconds) || seconds == 0)
                return Usage();
        } else if (i != 1 || !Example::ParseNumber(argv[i], 65535, &port)) {
            return Usage();
        }
    }
    if (port == 0 && (port = Example::FreePort(Example::Sockets::SOCK_STREAM)) == 0) {
        std::fprintf(stderr, "chat_server: no free port found\n");
        return 1;
    }

    ThreadPool::_Handle* pool = ThreadPool::CreateHandle(0);
    if (pool == nullptr) {
        std::fprintf(stderr, "chat_server: no thread pool\n");
        return 1;
    }
    Room room;
    Network::Acceptor::_Handle* acceptor = Network::Acceptor::CreateHandle(pool, nullptr);
    Network::Acceptor::SetOnAccepted(acceptor, Accepted, &room);
    Network::Acceptor::SetOnReceived(acceptor, Received, &room);
    Network::Acceptor::SetOnClosed(acceptor, Closed, &room);
    Network::Acceptor::AddBinding(acceptor, "127.0.0.1", static_cast<unsigned short>(port), true);
    if (!Network::Acceptor::Start(acceptor)) {
        std::fprintf(stderr, "chat_server: cannot listen on 127.0.0.1:%lu: %s\n", port, Example::LastErrorName());
        Network::Acceptor::DestroyHandle(acceptor);
        ThreadPool::DestroyHandle(pool);
        return 1;
    }
    std::printf("chat server listening on 127.0.0.1:%lu\n", port);

    std::printf("%s; shutting down\n", Example::Describe(Example::WaitForStop(seconds)));

    // Every link is closed and reported through Closed, which empties the room, before
    // DestroyHandle returns.
    Network::Acceptor::DestroyHandle(acceptor);
    ThreadPool::DestroyHandle(pool);
    const bool empty = room.links.empty();
    std::printf("%s\n", empty ? "the room is empty" : "links were left in the room");
    return empty ? 0 : 1;
}
