// The TCP scenarios: a server that echoes whatever it receives, a client that sends
// twice and checks the echo; variants close in other ways, write in parts, or pass
// every link of both ends through a filter chain.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>

#include "EchoFilters.h"
#include "LinkCalls.h"
#include "Network/Acceptor.h"
#include "Network/Connector.h"
#include "Network/Interrupter.h"
#include "Network/Link.h"
#include "Network/LinkExtensions.h"
#include "Scenarios.h"
#include "System/SmartHeap.h"
#include "System/Stream.h"
#include "System/TestSwitches.h"
#include "System/ThreadPool.h"

namespace Halvrin::Testing::Faults {
namespace {

namespace Net = ::Halvrin::Network;
namespace Acceptor = Net::Acceptor;
namespace Connector = Net::Connector;
namespace Interrupter = Net::Interrupter;
namespace Link = Net::Link;
namespace ErrorCode = Net::ErrorCode;
namespace SmartHeap = ::Halvrin::System::SmartHeap;
namespace Stream = ::Halvrin::System::Stream;
namespace ThreadPool = ::Halvrin::System::Threading::ThreadPool;
namespace Switches = ::Halvrin::System::Testing;

constexpr unsigned int kRecvSize = 512;
constexpr int kConnectTimeoutMs = 10000;

struct Side {
    std::atomic<int> opened { 0 };
    std::atomic<int> closed { 0 };
};

enum class Ending {
    ClientCloses, // the client closes its link; the server's closes on the end of stream
    OwnersClose, // nobody closes: the acceptor's destruction closes the server's link first
    ServerClosesWhenSent, // the server closes with CloseWhenSent after its last echo
    // the client shuts its sending side down right after its sends, before the echo
    // is back: the server's link writes the echo after the end, then closes, and so
    // does the client's once it has read the server's end
    ClientHalfCloses,
};

// The bytes the client sends: copied data, then a block.
const std::string kCopied(700, 'c');
const std::string kBlocked(300, 'b');

// What the callbacks of one run share with its test thread.
struct EchoRun {
    EchoRun(RunRecord& record, Ending how)
        : run(record)
        , ending(how)
    { }

    RunRecord& run;
    const Ending ending;
    std::atomic<std::size_t> serverReceived { 0 }; // touched by the server's deliveries only
    // Attributes with a release function added to server links, and releases run.
    std::atomic<int> attributesAdded { 0 };
    std::atomic<int> attributesReleased { 0 };
    Side server;
    Side client;
    // Set before the scenario closes the client link: closes from then on are expected.
    std::atomic<bool> closing { false };
    // Set once the echoing client link is open: links that open from then on are idle.
    std::atomic<bool> idleLinks { false };
    std::mutex mutex;
    Link::_Handle* clientLink = nullptr; // our reference, from the opened to the closed callback
    std::string echoed;
};

EchoRun& Of(void* userData)
{
    return *static_cast<EchoRun*>(userData);
}

std::string Drain(Link::_Handle* link)
{
    Stream::_Handle* stream = Link::LockReadStream(link);
    std::string data(Stream::GetSize(stream), '\0');
    if (!data.empty())
        Stream::Read(stream, data.data(), static_cast<unsigned int>(data.size()));
    Link::UnlockReadStream(link);
    return data;
}

// Posts the next receive; a link that cannot receive any more is closed.
void PostRecv(RunRecord& run, Link::_Handle* link, const char* call)
{
    if (!Checked(run, call, { ErrorCode::OutOfMemory, ErrorCode::Failed, ErrorCode::NotStarted }, MayThrow::BadAlloc,
            [&] { return Link::Recv(link, kRecvSize); }))
        CloseLink(run, link, "Link::Close (after a failed receive)");
}

void NoteEarlyClose(EchoRun& echo, const char* which)
{
    if (!echo.closing.load())
        echo.run.Ended(std::string(which) + " link closed before the scenario closed it");
}

void AttributeReleased(Link::_Handle*, void* userData)
{
    ++Of(userData).attributesReleased;
}

// The server: tags each link with an attribute that has a release function, and echoes
// every byte back with the copying Send.
void ServerAccepted(Acceptor::_Handle*, Link::_Handle* link, void* userData)
{
    EchoRun& echo = Of(userData);
    ++echo.server.opened;
    if (Checked(echo.run, "Link::AddAttribute", {}, MayThrow::BadAlloc,
            [&] { return Link::AddAttribute(link, "echo", &echo, AttributeReleased, &echo); })) {
        ++echo.attributesAdded;
        PostRecv(echo.run, link, "Link::Recv (server, first)");
    } else {
        CloseLink(echo.run, link, "Link::Close (after a failed AddAttribute)");
    }
    echo.run.Changed();
}

void ServerReceived(Acceptor::_Handle*, Link::_Handle* link, void* userData)
{
    EchoRun& echo = Of(userData);
    const std::string data = Drain(link);
    if (!data.empty()
        && !Checked(echo.run, "Link::Send (echo, copied)", { ErrorCode::OutOfMemory }, MayThrow::BadAlloc,
            [&] { return Link::Send(link, data.data(), static_cast<unsigned int>(data.size())); })) {
        CloseLink(echo.run, link, "Link::Close (after a failed echo)");
        return;
    }
    echo.serverReceived += data.size();
    if (echo.ending == Ending::ServerClosesWhenSent && echo.serverReceived == kCopied.size() + kBlocked.size()) {
        // Everything is echoed or queued to be: the close that follows is the scenario's.
        echo.closing = true;
        Checked(echo.run, "Link::CloseWhenSent", { ErrorCode::NotStarted }, MayThrow::No,
            [&] { return Link::CloseWhenSent(link); });
        return;
    }
    PostRecv(echo.run, link, "Link::Recv (server, next)");
}

void ServerClosed(Acceptor::_Handle*, Link::_Handle*, void* userData)
{
    EchoRun& echo = Of(userData);
    // Noted before the count changes, so that a wait that sees the count sees the note.
    NoteEarlyClose(echo, "the server's");
    ++echo.server.closed;
    echo.run.Changed();
}

// The client: keeps a reference from the opened callback to the closed one, as a
// program that sends from its own thread does.
void ClientOpened(Link::_Handle* link, EchoRun& echo)
{
    if (echo.idleLinks) {
        // Left to the connector's destruction to close; it holds them meanwhile.
        ++echo.client.opened;
        PostRecv(echo.run, link, "Link::Recv (idle client)");
        echo.run.Changed();
        return;
    }
    Link::AddRef(link);
    {
        std::lock_guard<std::mutex> guard(echo.mutex);
        echo.clientLink = link;
    }
    // Counted once the link can be taken: the test thread takes it when it sees the count.
    ++echo.client.opened;
    PostRecv(echo.run, link, "Link::Recv (client, first)");
    echo.run.Changed();
}

void ClientConnected(Connector::_Handle*, Link::_Handle* link, void* userData)
{
    ClientOpened(link, Of(userData));
}

void ClientConnectedEx(Connector::_Handle*, Link::_Handle* link, void* userData, void* context)
{
    EchoRun& echo = Of(userData);
    if (context != userData)
        echo.run.Problem("OnConnectedEx brought a context other than the one given to ConnectEx");
    ClientOpened(link, echo);
}

void ClientReceived(Connector::_Handle*, Link::_Handle* link, void* userData)
{
    EchoRun& echo = Of(userData);
    const std::string data = Drain(link);
    {
        std::lock_guard<std::mutex> guard(echo.mutex);
        echo.echoed += data;
    }
    PostRecv(echo.run, link, "Link::Recv (client, next)");
    echo.run.Changed();
}

void ClientDisconnected(Connector::_Handle*, Link::_Handle* link, void* userData)
{
    EchoRun& echo = Of(userData);
    NoteEarlyClose(echo, "the client's");
    ++echo.client.closed;
    Link::_Handle* held = nullptr;
    {
        std::lock_guard<std::mutex> guard(echo.mutex);
        if (echo.clientLink == link)
            held = std::exchange(echo.clientLink, nullptr);
    }
    if (held != nullptr)
        Link::Release(held);
    echo.run.Changed();
}

// The client link with a reference for the test thread, or null once it has closed.
Link::_Handle* TakeClientLink(EchoRun& echo)
{
    std::lock_guard<std::mutex> guard(echo.mutex);
    if (echo.clientLink != nullptr)
        Link::AddRef(echo.clientLink);
    return echo.clientLink;
}

// Binds the acceptor to a free loopback port and starts it; the port, or 0. A port
// that another process took meanwhile is given up for another.
unsigned short StartOnFreePort(RunRecord& run, Acceptor::_Handle* acceptor)
{
    constexpr int kAttempts = 10;
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
        const unsigned short port = FreeLoopbackPort();
        if (!Checked(run, "Acceptor::AddBinding", {}, MayThrow::BadAlloc,
                [&] { return Acceptor::AddBinding(acceptor, "127.0.0.1", port, true); }))
            return 0;
        const bool started = Acceptor::Start(acceptor);
        if (!started && System::Diagnostics::GetLastError() == ErrorCode::BindFailed && attempt < kAttempts) {
            Acceptor::RemoveBinding(acceptor, "127.0.0.1", port);
            continue;
        }
        if (Checked(run, "Acceptor::Start", { ErrorCode::BindFailed }, MayThrow::No, [&] { return started; }))
            return port;
        return 0;
    }
    return 0;
}

// An interrupter builds a connected pair of loopback sockets through a listener of its
// own, and gives up with Failed when another connection reaches that listener first
// (any process on the machine may connect to a loopback port). That is no fault of the
// run, so it is tried again; running out of memory is reported as it is.
Interrupter::_Handle* CreateInterrupter(RunRecord& run)
{
    constexpr int kAttempts = 5;
    Interrupter::_Handle* interrupter = nullptr;
    Checked(run, "Interrupter::CreateHandle", { ErrorCode::OutOfMemory, ErrorCode::Failed }, MayThrow::No, [&] {
        for (int attempt = 0; attempt < kAttempts && interrupter == nullptr; ++attempt) {
            interrupter = Interrupter::CreateHandle();
            if (interrupter == nullptr && System::Diagnostics::GetLastError() != ErrorCode::Failed)
                break;
        }
        return interrupter != nullptr;
    });
    return interrupter;
}

// Sends copied data, then a block, and waits for both to come back in order.
void Exchange(EchoRun& echo)
{
    RunRecord& run = echo.run;
    if (!run.WaitFor("the client link to open", [&] { return echo.client.opened.load() > 0; }))
        return;
    Link::_Handle* link = TakeClientLink(echo);
    if (link == nullptr)
        return;

    const std::string& copied = kCopied;
    const std::string& blocked = kBlocked;
    std::string expected;
    if (Checked(run, "Link::Send (copied)", { ErrorCode::OutOfMemory }, MayThrow::BadAlloc,
            [&] { return Link::Send(link, copied.data(), static_cast<unsigned int>(copied.size())); }))
        expected += copied;
    if (SmartHeap::_Block* block = SmartHeap::Alloc(static_cast<unsigned int>(blocked.size()))) {
        std::memcpy(block, blocked.data(), blocked.size());
        if (Checked(run, "Link::Send (block)", {}, MayThrow::BadAlloc, [&] { return Link::Send(link, block); }))
            expected += blocked;
        SmartHeap::Free(block);
    } else {
        run.Ended("the scenario's own block could not be allocated");
    }

    if (echo.ending == Ending::ClientHalfCloses) {
        // From here on both links close by themselves.
        echo.closing = true;
        Checked(run, "Link::ShutdownSend", { ErrorCode::NotStarted }, MayThrow::No,
            [&] { return Link::ShutdownSend(link); });
    }

    // A client link that has closed receives nothing more.
    const bool complete = !expected.empty() && run.WaitFor("the echo", [&] {
        std::lock_guard<std::mutex> guard(echo.mutex);
        return echo.echoed.size() >= expected.size() || echo.client.closed.load() > 0;
    });
    if (complete && (echo.ending == Ending::ServerClosesWhenSent || echo.ending == Ending::ClientHalfCloses))
        run.WaitFor("the close after the server's last echo", [&] { return echo.client.closed.load() > 0; });
    // Copied out first: the record is not told anything while echo.mutex is held,
    // since its waits take the two locks the other way round.
    std::string echoed;
    {
        std::lock_guard<std::mutex> guard(echo.mutex);
        echoed = echo.echoed;
    }
    // Whatever came back is what was sent, in order, and no more; all of it unless
    // the link ended early.
    const auto differ = std::mismatch(echoed.begin(), echoed.end(), expected.begin(), expected.end());
    if (differ.first != echoed.end())
        run.Problem("the echo differs from what was sent at byte " + std::to_string(differ.first - echoed.begin())
            + " (" + std::to_string(echoed.size()) + " bytes back, " + std::to_string(expected.size()) + " sent)");
    else if (complete && echoed.size() != expected.size())
        // Not a problem by itself: a send that failed inside the library (no record for
        // the next part) closes the link as it should. An untouched run must not end
        // this way, which the runner checks.
        run.Ended("the link closed with the echo incomplete (" + std::to_string(echoed.size()) + " bytes back, "
            + std::to_string(expected.size()) + " sent)");
    Link::Release(link);
}

void CloseClient(EchoRun& echo)
{
    echo.run.BeginTeardown();
    echo.closing = true;
    if (Link::_Handle* link = TakeClientLink(echo)) {
        CloseLink(echo.run, link, "Link::Close (client)");
        Link::Release(link);
    }
}

// `sendCap` caps what one send completes with (0: no cap), so that every send is
// resumed from the pool in parts of that size.
// `idleClients` more links are connected after the echo and left open for the owners'
// destruction to close, some of them perhaps still on their way to being opened.
void RunEcho(RunRecord& run, bool filtered, Ending ending, unsigned int sendCap = 0, int idleClients = 0)
{
    Switches::SetSendCompletionCap(sendCap);
    EchoRun echo(run, ending);
    ThreadPool::_Handle* pool = ThreadPool::CreateHandle(2);
    if (pool == nullptr) {
        run.Ended("ThreadPool::CreateHandle gave null");
        return;
    }
    EchoChain chain;
    Acceptor::_Handle* acceptor = nullptr;
    Connector::_Handle* connector = nullptr;
    Interrupter::_Handle* interrupter = nullptr;

    const bool chained = !filtered || BuildEchoChain(run, chain);
    if (chained)
        acceptor = CheckedCreate<Acceptor::_Handle>(
            run, "Acceptor::CreateHandle", [&] { return Acceptor::CreateHandle(pool, chain.chain); });
    if (acceptor != nullptr)
        connector = CheckedCreate<Connector::_Handle>(
            run, "Connector::CreateHandle", [&] { return Connector::CreateHandle(pool, chain.chain); });
    if (connector != nullptr)
        interrupter = CreateInterrupter(run);

    if (interrupter != nullptr) {
        Acceptor::SetOnAccepted(acceptor, ServerAccepted, &echo);
        Acceptor::SetOnReceived(acceptor, ServerReceived, &echo);
        Acceptor::SetOnClosed(acceptor, ServerClosed, &echo);
        Connector::SetOnConnected(connector, ClientConnected, &echo);
        Connector::SetOnConnectedEx(connector, ClientConnectedEx, &echo);
        Connector::SetOnReceived(connector, ClientReceived, &echo);
        Connector::SetOnDisconnected(connector, ClientDisconnected, &echo);
        if (const unsigned short port = StartOnFreePort(run, acceptor)) {
            const bool connected = Checked(run, filtered ? "Connector::ConnectEx" : "Connector::Connect",
                { ErrorCode::ConnectFailed, ErrorCode::InvalidSocket }, MayThrow::BadAlloc, [&] {
                    return filtered
                        ? Connector::ConnectEx(connector, "127.0.0.1", port, kConnectTimeoutMs, interrupter, &echo)
                        : Connector::Connect(connector, "127.0.0.1", port, kConnectTimeoutMs, interrupter);
                });
            if (connected)
                Exchange(echo);
            echo.idleLinks = true;
            for (int i = 0; i < idleClients && !run.EndedEarly(); ++i)
                Checked(run, "Connector::Connect (idle)", { ErrorCode::ConnectFailed, ErrorCode::InvalidSocket },
                    MayThrow::BadAlloc,
                    [&] { return Connector::Connect(connector, "127.0.0.1", port, kConnectTimeoutMs); });
        }
        if (ending == Ending::ClientCloses)
            CloseClient(echo);
    }

    // Every handle goes, top down, whatever happened above; each DestroyHandle must
    // return, with Success, having reported every link's close.
    run.BeginTeardown();
    echo.closing = true;
    const auto destroyConnector = [&] {
        Checked(run, "Connector::DestroyHandle", {}, MayThrow::No, [&] {
            Connector::DestroyHandle(connector);
            return true;
        });
    };
    const auto destroyAcceptor = [&] {
        Checked(run, "Acceptor::DestroyHandle", {}, MayThrow::No, [&] {
            Acceptor::DestroyHandle(acceptor);
            return true;
        });
    };
    if (ending == Ending::ClientCloses) {
        destroyConnector();
        destroyAcceptor();
    } else {
        destroyAcceptor();
        destroyConnector();
    }
    ThreadPool::DestroyHandle(pool);
    Checked(run, "Interrupter::DestroyHandle", {}, MayThrow::No, [&] {
        Interrupter::DestroyHandle(interrupter);
        return true;
    });
    DestroyEchoChain(run, chain);

    if (echo.client.opened != echo.client.closed)
        run.Problem("client links opened " + std::to_string(echo.client.opened) + ", reported closed "
            + std::to_string(echo.client.closed));
    if (echo.server.opened != echo.server.closed)
        run.Problem("server links opened " + std::to_string(echo.server.opened) + ", reported closed "
            + std::to_string(echo.server.closed));
    // Every link is destroyed by now, and with it its attribute.
    if (echo.attributesAdded != echo.attributesReleased)
        run.Problem("attributes added " + std::to_string(echo.attributesAdded) + ", released "
            + std::to_string(echo.attributesReleased));
    if (echo.clientLink != nullptr) {
        run.Problem("the client link was never reported closed");
        Link::Release(echo.clientLink);
    }
}

} // namespace

void TcpEcho(RunRecord& run)
{
    RunEcho(run, false, Ending::ClientCloses);
}

void TcpEchoClosedByOwners(RunRecord& run)
{
    RunEcho(run, false, Ending::OwnersClose);
}

void TcpEchoClosedWhenSent(RunRecord& run)
{
    RunEcho(run, false, Ending::ServerClosesWhenSent);
}

void TcpEchoClientHalfCloses(RunRecord& run)
{
    RunEcho(run, false, Ending::ClientHalfCloses);
}

void TcpEchoInParts(RunRecord& run)
{
    RunEcho(run, false, Ending::ClientCloses, 128);
}

void TcpEchoWithIdleLinks(RunRecord& run)
{
    RunEcho(run, false, Ending::ClientCloses, 0, 3);
}

void FilteredTcpEcho(RunRecord& run)
{
    RunEcho(run, true, Ending::ClientCloses);
}

} // namespace Halvrin::Testing::Faults
