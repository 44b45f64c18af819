#include "CallTable.h"

#include <cstring>

#include "Network/Endpoint.h"
#include "System/Diagnostics.h"
#include "System/SmartHeap.h"
#include "System/Stream.h"

namespace Halvrin::Testing::Races {
namespace {

namespace Link = Net::Link;
namespace Acceptor = Net::Acceptor;
namespace Connector = Net::Connector;
namespace Filter = Net::Filter;
namespace FilterChain = Net::FilterChain;
namespace LinkConfig = Net::LinkConfig;
namespace Endpoint = Net::Endpoint;
namespace ErrorCode = Net::ErrorCode;
namespace SmartHeap = ::Halvrin::System::SmartHeap;
namespace Stream = ::Halvrin::System::Stream;
namespace Diagnostics = ::Halvrin::System::Diagnostics;

constexpr const char* ListenAddress = "127.0.0.1";
// The spare binding listens on a port the system picks; nobody connects to it.
constexpr unsigned short SparePort = 0;
// A connect whose SYN met a listening socket just as it closed waits for the
// retransmission; the limit keeps that short.
constexpr int ConnectLimitMilliseconds = 300;

unsigned LastError()
{
    return Diagnostics::GetLastError();
}

// `result` with Success, or a failure with one of `codes`.
bool Documented(bool result, std::initializer_list<unsigned> codes)
{
    const unsigned code = LastError();
    if (result)
        return code == ErrorCode::Success;
    for (const unsigned allowed : codes)
        if (code == allowed)
            return true;
    return false;
}

unsigned int Size(Actor& actor, unsigned int largest)
{
    return 1 + static_cast<unsigned int>(actor.random() % largest);
}

void CountAttributeRelease(Link::_Handle*, void* userData)
{
    static_cast<World*>(userData)->attributeReleases.fetch_add(1);
}

// The link kinds.

bool SendCopy(Actor& actor, Link::_Handle* link)
{
    char data[256];
    const unsigned int size = Size(actor, sizeof(data));
    std::memset(data, static_cast<int>(size), size);
    // After CloseWhenSent or ShutdownSend a send is refused with NotStarted; otherwise
    // it is true, also on a closed link (the data is dropped).
    return Documented(Link::Send(link, data, size), { ErrorCode::NotStarted });
}

bool SendBlock(Actor& actor, Link::_Handle* link)
{
    const unsigned int size = Size(actor, 1024);
    SmartHeap::_Block* block = SmartHeap::Alloc(size);
    if (block == nullptr)
        return false;
    std::memset(block, 'b', size);
    const bool whole = actor.random() % 2 == 0;
    const bool sent = whole ? Link::Send(link, block) : Link::Send(link, block, Size(actor, size));
    const bool documented = Documented(sent, { ErrorCode::NotStarted });
    // The link took a use of its own; ours goes back at once.
    SmartHeap::Free(block);
    return documented;
}

// From a callback of one link to another link that a test thread holds: callbacks
// of the two may be sending to each other at the same moment.
bool SendToAnother(Actor& actor, Link::_Handle*)
{
    Link::_Handle* other = actor.world.Borrow(actor.random);
    if (other == nullptr)
        return true;
    const bool documented = SendCopy(actor, other);
    Link::Release(other);
    return documented;
}

bool RecvMore(Actor& actor, Link::_Handle* link)
{
    return Documented(Link::Recv(link, Size(actor, 4096)), { ErrorCode::NotStarted, ErrorCode::Failed });
}

bool CloseLink(Actor&, Link::_Handle* link)
{
    return Documented(Link::Close(link), { ErrorCode::NotStarted });
}

bool CloseWhenSent(Actor&, Link::_Handle* link)
{
    return Documented(Link::CloseWhenSent(link), { ErrorCode::NotStarted });
}

bool HalfClose(Actor& actor, Link::_Handle* link)
{
    switch (actor.random() % 3) {
    case 0:
        return Documented(Link::ShutdownSend(link), { ErrorCode::NotStarted });
    case 1:
        return Documented(Link::KeepOpenAfterPeerEnds(link, actor.random() % 2 == 0), { ErrorCode::NotStarted });
    default:
        Link::HasPeerEnded(link);
        return LastError() == ErrorCode::Success;
    }
}

bool QueuedBytes(Actor&, Link::_Handle* link)
{
    const unsigned long long queued = Link::GetQueuedBytes(link);
    const unsigned code = LastError();
    return code == ErrorCode::Success || (code == ErrorCode::NotStarted && queued == 0);
}

bool Attributes(Actor& actor, Link::_Handle* link)
{
    static const char* const names[] = { "a", "b", "c", "" };
    const char* name = names[actor.random() % 4];
    World& world = actor.world;
    switch (actor.random() % 4) {
    case 0:
        return Documented(Link::AddAttribute(link, name, &world), { ErrorCode::AlreadyExists });
    case 1: {
        const Link::ReleaseFunction release = &CountAttributeRelease;
        const bool added = Link::AddAttribute(link, name, &world, release, &world);
        if (added)
            world.attributeAddsWithRelease.fetch_add(1);
        return Documented(added, { ErrorCode::AlreadyExists });
    }
    case 2: {
        void* value = nullptr;
        const bool found = Link::FindAttribute(link, name, &value);
        return Documented(found, { ErrorCode::NotFound }) && (!found || value == &world);
    }
    default:
        return Documented(Link::RemoveAttribute(link, name), { ErrorCode::NotFound });
    }
}

// Only where the link's lock is held: SetData and GetData are not synchronised with
// each other across threads.
bool UserData(Actor&, Link::_Handle* link)
{
    void* const data = Link::GetData(link);
    if (LastError() != ErrorCode::Success || data == nullptr)
        return false;
    // The one-argument form keeps the release function.
    return Documented(Link::SetData(link, data), {}) && Link::GetData(link) == data;
}

bool ReadStream(Actor& actor, Link::_Handle* link)
{
    Stream::_Handle* const stream = Link::LockReadStream(link);
    if (stream == nullptr || LastError() != ErrorCode::Success)
        return false;
    const unsigned int waiting = Stream::GetSize(stream);
    Stream::Skip(stream, static_cast<unsigned int>(actor.random() % (waiting + 1)));
    return Documented(Link::UnlockReadStream(link), {});
}

bool Config(Actor& actor, Link::_Handle* link)
{
    LinkConfig::_Handle* const config = Link::GetConfig(link);
    if (config == nullptr)
        return false;
    const bool set = LinkConfig::SetValue(config, "TcpNoDelay", actor.random() % 2 == 0);
    if (!Documented(set, { ErrorCode::SocketOptionFailed }))
        return false;
    int value = -1;
    return Documented(LinkConfig::GetValue(config, "SendBufferSize", &value), { ErrorCode::SocketOptionFailed });
}

// The ends stay readable after the close; one of them is the listening port.
bool Ends(Actor& actor, Link::_Handle* link)
{
    unsigned short local = 0;
    unsigned short remote = 0;
    if (!Endpoint::GetPort(Link::GetLocalEndpoint(link), &local)
        || !Endpoint::GetPort(Link::GetRemoteEndpoint(link), &remote))
        return false;
    // A connection that the peer reset before the link was built has no remote end
    // to read; it stays all zero.
    return local == actor.world.port || remote == actor.world.port || remote == 0;
}

bool ExtraReference(Actor&, Link::_Handle* link)
{
    const int added = Link::AddRef(link);
    if (added < 2 || LastError() != ErrorCode::Success)
        return false;
    // Somebody else holds a reference (the caller's), so this is never the last.
    return Link::Release(link) >= 1 && LastError() == ErrorCode::Success;
}

// The owner kinds.

bool AcceptorStart(Actor& actor, Link::_Handle*)
{
    // The port may be held by a binding being started on another thread, or the
    // bindings may have just been cleared; from an OnClosed that the acceptor's
    // destruction brought about, Start fails.
    return Documented(
        Acceptor::Start(actor.world.acceptor), { ErrorCode::BindFailed, ErrorCode::NoBinding, ErrorCode::Failed });
}

bool AcceptorStop(Actor& actor, Link::_Handle*)
{
    return Documented(Acceptor::Stop(actor.world.acceptor), {});
}

bool SpareBinding(Actor& actor, Link::_Handle*)
{
    if (actor.random() % 2 == 0)
        return Documented(
            Acceptor::AddBinding(actor.world.acceptor, ListenAddress, SparePort, false), { ErrorCode::AlreadyExists });
    return Documented(Acceptor::RemoveBinding(actor.world.acceptor, ListenAddress, SparePort), { ErrorCode::NotFound });
}

// Every binding goes, then the main one comes back (listening from the next Start).
bool Rebind(Actor& actor, Link::_Handle*)
{
    if (!Documented(Acceptor::ClearBindings(actor.world.acceptor), {}))
        return false;
    return Documented(Acceptor::AddBinding(actor.world.acceptor, ListenAddress, actor.world.port, true),
        { ErrorCode::AlreadyExists });
}

bool Connect(Actor& actor, Link::_Handle*)
{
    const bool connected
        = Connector::Connect(actor.world.connector, ListenAddress, actor.world.port, ConnectLimitMilliseconds);
    return Documented(connected, { ErrorCode::ConnectFailed, ErrorCode::TimedOut });
}

// The datagram kinds, on the one datagram link, which sends to itself. Stop waits for
// the link's callbacks, except from its own: owner callbacks (which hold their link's
// lock, for which a datagram callback may be waiting) do not stop it.

bool DatagramSend(Actor& actor, Link::_Handle*)
{
    char data[512];
    const unsigned int size = Size(actor, sizeof(data));
    std::memset(data, 'd', size);
    return Documented(
        Net::DatagramLink::Send(actor.world.datagram, actor.world.datagramSelf, data, size), { ErrorCode::NotStarted });
}

// To the link of the round that destroys itself from a callback; sent from the
// shared datagram link, which outlives it.
bool DatagramSendToDoomed(Actor& actor, Link::_Handle*)
{
    char data[64];
    const unsigned int size = Size(actor, sizeof(data));
    std::memset(data, 'x', size);
    return Documented(Net::DatagramLink::Send(actor.world.datagram, actor.world.doomedAddress, data, size),
        { ErrorCode::NotStarted });
}

bool DatagramRecv(Actor& actor, Link::_Handle*)
{
    return Documented(Net::DatagramLink::Recv(actor.world.datagram, Size(actor, 2048)), { ErrorCode::NotStarted });
}

bool DatagramStop(Actor& actor, Link::_Handle*)
{
    return Documented(Net::DatagramLink::Stop(actor.world.datagram), { ErrorCode::NotStarted });
}

bool DatagramStart(Actor& actor, Link::_Handle*)
{
    // Failed only while the link is being destroyed, at the end of the run.
    return Documented(Net::DatagramLink::Start(actor.world.datagram, actor.world.datagramPort),
        { ErrorCode::AlreadyStarted, ErrorCode::BindFailed, ErrorCode::Failed });
}

// The chain kinds. A chain in use must not change, so the edits go to a chain of
// their own that no link uses; the chain in use is only looked up.
bool ScratchChain(Actor&, Link::_Handle*)
{
    FilterChain::_Handle* chain = FilterChain::CreateHandle();
    Filter::_Handle* filter = Filter::CreateHandle();
    bool documented = chain != nullptr && filter != nullptr;
    documented = documented && Documented(FilterChain::Add(chain, "scratch", filter), {});
    documented = documented && FilterChain::Find(chain, "scratch") == filter;
    documented = documented && !FilterChain::Add(chain, "other", filter) && LastError() == ErrorCode::AlreadyExists;
    documented = documented && Documented(FilterChain::Remove(chain, "scratch"), {});
    documented = documented && !FilterChain::Remove(chain, "scratch") && LastError() == ErrorCode::NotFound;
    FilterChain::DestroyHandle(chain);
    Filter::DestroyHandle(filter);
    return documented;
}

bool LiveChainFind(Actor& actor, Link::_Handle*)
{
    if (FilterChain::Find(actor.world.chain, "relay") != actor.world.relay || LastError() != ErrorCode::Success)
        return false;
    return FilterChain::Find(actor.world.chain, "missing") == nullptr && LastError() == ErrorCode::NotFound;
}

const std::vector<CallKind> table = {
    { "Link::Send(data)", Anywhere, 20, true, SendCopy },
    { "Link::Send(block)", Anywhere, 10, true, SendBlock },
    { "Link::Send (another link)", OwnerCallbacks | DatagramCallback, 8, true, SendToAnother },
    { "Link::Recv", Anywhere, 10, true, RecvMore },
    { "Link::Close", Anywhere, 2, true, CloseLink },
    { "Link::CloseWhenSent", Anywhere, 1, true, CloseWhenSent },
    { "Link half-close", Anywhere, 1, true, HalfClose },
    { "Link::GetQueuedBytes", Anywhere, 4, true, QueuedBytes },
    { "Link attributes", Anywhere, 10, true, Attributes },
    { "Link::SetData/GetData", Callbacks, 5, true, UserData },
    { "Link read stream", TestThread | OwnerCallbacks, 6, true, ReadStream },
    { "LinkConfig", TestThread | OwnerCallbacks, 3, true, Config },
    { "Link endpoints", TestThread | OwnerCallbacks, 3, true, Ends },
    { "Link::AddRef/Release", TestThread | OwnerCallbacks, 4, true, ExtraReference },
    { "Acceptor::Start", TestThread | AcceptorCallback, 3, false, AcceptorStart },
    { "Acceptor::Stop", TestThread | AcceptorCallback, 2, false, AcceptorStop },
    { "Acceptor spare binding", TestThread | AcceptorCallback, 3, false, SpareBinding },
    { "Acceptor rebind", TestThread | AcceptorCallback, 1, false, Rebind },
    { "Connector::Connect", TestThread | OwnerCallbacks, 2, false, Connect },
    { "DatagramLink::Send", TestThread | OwnerCallbacks | DatagramCallback, 6, false, DatagramSend },
    { "DatagramLink::Send (to the link that destroys itself)", TestThread | OwnerCallbacks | DatagramCallback, 4, false,
        DatagramSendToDoomed },
    { "DatagramLink::Recv", TestThread | OwnerCallbacks | DatagramCallback, 4, false, DatagramRecv },
    { "DatagramLink::Stop", TestThread | DatagramCallback, 1, false, DatagramStop },
    { "DatagramLink::Start", TestThread | OwnerCallbacks | DatagramCallback, 3, false, DatagramStart },
    { "FilterChain edit (unused chain)", Anywhere, 2, false, ScratchChain },
    { "FilterChain::Find (chain in use)", Anywhere, 2, false, LiveChainFind },
};

} // namespace

const std::vector<CallKind>& Calls()
{
    return table;
}

const CallKind& ChooseCall(std::mt19937& random, unsigned site, bool haveLink)
{
    unsigned total = 0;
    for (const CallKind& kind : table)
        if ((kind.sites & site) != 0 && (haveLink || !kind.needsLink))
            total += kind.weight;
    unsigned pick = static_cast<unsigned>(random() % total);
    for (const CallKind& kind : table) {
        if ((kind.sites & site) == 0 || (!haveLink && kind.needsLink))
            continue;
        if (pick < kind.weight)
            return kind;
        pick -= kind.weight;
    }
    return table.back();
}

void MakeCall(Actor& actor, const CallKind& kind, Net::Link::_Handle* link)
{
    bool documented = false;
    unsigned code = 0;
    {
        Watchdog::Call mark(actor.slot, kind.name);
        documented = kind.run(actor, link);
        code = LastError();
    }
    actor.world.calls.fetch_add(1, std::memory_order_relaxed);
    if (!documented)
        actor.world.Finding(actor.world.wrongResults,
            std::string(kind.name) + ": undocumented result, last error " + std::to_string(code));
}

const CallKind& CallNamed(const char* name)
{
    for (const CallKind& kind : table)
        if (std::strcmp(kind.name, name) == 0)
            return kind;
    return table.front();
}

} // namespace Halvrin::Testing::Races
