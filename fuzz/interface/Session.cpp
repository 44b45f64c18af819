/*
 * Records what the library's callbacks report and lets the fuzzing steps wait for it. Opened makes
 * a LinkSlot for a link, Received adds the bytes that came and may echo them or close the link,
 * and Closed marks the slot; each checks that the events come in a legal order. The callbacks
 * change the shared state under the session's lock and signal `changed`, on which WaitFor sleeps.
 * DatagramReceived does the same for datagrams, matching each one against the entry its sender
 * made in `expected`.
 */
#include "interface/Session.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "Network/Endpoint.h"
#include "System/SmartHeap.h"
#include "System/Stream.h"
#include "support/Require.h"

namespace Halvrin::Fuzzing {
namespace {

namespace Link = Network::Link;
namespace Stream = Halvrin::System::Stream;

// Loopback callbacks arrive in microseconds; this is long only for sanitizer builds
// on a busy machine, and stays below the fuzzer's own time limit so that the message
// says which callback never came.
constexpr std::chrono::seconds callbackLimit(5);

unsigned short PortOf(Network::Endpoint::_Handle* endpoint)
{
    unsigned short port = 0;
    Network::Endpoint::GetPort(endpoint, &port);
    return port;
}

void Opened(Session& session, Link::_Handle* link, bool accepted, void* context)
{
    auto slot = std::make_unique<LinkSlot>();
    slot->handle = link;
    slot->accepted = accepted;
    slot->context = context;
    slot->localPort = PortOf(Link::GetLocalEndpoint(link));
    slot->remotePort = PortOf(Link::GetRemoteEndpoint(link));
    // The session takes a reference of its own, so that later steps can still use the handle after
    // the link's owner has let go of it; `held` remembers that it has to be given back.
    FUZZ_REQUIRE(Link::AddRef(link) >= 2, "an opened link is held by its owner and now by the session");
    slot->held = true;
    // Every link keeps one receive outstanding, so that it sees its peer's close.
    Link::Recv(link, session.repostSize);

    std::lock_guard guard(session.lock);
    // `live` gets the plain pointer before the move empties `slot`. `slots` owns the object, whose
    // address stays the same when the container grows.
    session.live[link] = slot.get();
    session.slots.push_back(std::move(slot));
    session.changed.notify_all();
}

// The lock is released on return, so callers take it again before they touch the fields that
// change, such as `sent`, `received` and `closed`.
LinkSlot* SlotOf(Session& session, Link::_Handle* link)
{
    std::lock_guard guard(session.lock);
    const auto found = session.live.find(link);
    FUZZ_REQUIRE(found != session.live.end(), "a callback for a link that was never reported opened");
    return found->second;
}

void Received(Session& session, Link::_Handle* link)
{
    LinkSlot* slot = SlotOf(session, link);
    Stream::_Handle* stream = Link::LockReadStream(link);
    FUZZ_REQUIRE(stream != nullptr, "a link in its received callback has a read stream");
    std::string bytes(Stream::GetSize(stream), '\0');
    const unsigned int read = Stream::Read(stream, bytes.data(), static_cast<unsigned int>(bytes.size()));
    FUZZ_REQUIRE(read == bytes.size(), "the read stream hands out what it says it holds");
    Link::UnlockReadStream(link);

    // What is echoed counts as sent together with its arrival, before it is sent, so
    // that the far end never holds more than this end is known to have sent; it is
    // taken back when Send refuses it.
    const bool echoing = session.echo && slot->accepted && !bytes.empty();
    // The length to return to if the echo is refused: with 100 bytes sent and 20 to echo, `sent`
    // grows to 120 and is cut back to 100. This relies on nothing else being appended in between.
    std::size_t sentBefore = 0;
    {
        std::lock_guard guard(session.lock);
        FUZZ_REQUIRE(!slot->closed, "no received callback after the closed callback");
        slot->received += bytes;
        sentBefore = slot->sent.size();
        if (echoing)
            slot->sent += bytes;
    }
    if (echoing && !Link::Send(link, bytes.data(), static_cast<unsigned int>(bytes.size()))) {
        std::lock_guard guard(session.lock);
        slot->sent.resize(sentBefore);
    }
    Link::Recv(link, session.repostSize);
    // Comes after the echo, so the bytes that hold the mark are sent back before the link is
    // closed.
    if (session.closeOnMark && bytes.find(Session::closeMark) != std::string::npos)
        Link::Close(link);

    // Signalled last, so that a waiter woken here sees `sent` as it stands after an echo that was
    // refused. No library call in this function is made with the session's lock held.
    std::lock_guard guard(session.lock);
    session.changed.notify_all();
}

void Closed(Session& session, Link::_Handle* link)
{
    // A closed link keeps its entry in `live`, which is how a second closed callback, or a
    // received one that comes too late, is still matched to its slot and caught.
    LinkSlot* slot = SlotOf(session, link);
    std::lock_guard guard(session.lock);
    FUZZ_REQUIRE(!slot->closed, "one closed callback per link");
    slot->closed = true;
    session.changed.notify_all();
}

Session& Of(void* session)
{
    return *static_cast<Session*>(session);
}

} // namespace

Session::Session(unsigned int threads, unsigned int repostSize, bool echo, bool closeOnMark)
    : repostSize(repostSize)
    , echo(echo)
    , closeOnMark(closeOnMark)
{
    pool = ThreadPool::CreateHandle(threads);
    FUZZ_REQUIRE(pool != nullptr, "a pool can be made");
    // DatagramReceived is handed only its DatagramEnd and finds the session through this pointer,
    // so a session must not be moved or copied.
    for (DatagramEnd& end : datagrams)
        end.session = this;
    chain = Network::FilterChain::CreateHandle();
    FUZZ_REQUIRE(chain != nullptr, "a chain can be made");
}

// Both `done` and `tell` run with the lock held: they read the state directly and must not call
// HeldLinks, AnyHeldLink or IsClosed, which take the same lock. `done` is tested before the first
// sleep, so an event that came earlier is not missed.
void Session::WaitFor(const std::function<bool()>& done, const char* what, const std::function<void()>& tell)
{
    std::unique_lock guard(lock);
    const bool arrived = changed.wait_for(guard, callbackLimit, done);
    if (!arrived && tell)
        tell();
    FUZZ_REQUIRE(arrived, what);
}

void Session::Settle()
{
    WaitFor(
        [this] {
            for (const auto& slot : slots) {
                if (slot->closed)
                    continue;
                // A link with a known peer holds things up only when the peer has closed and it
                // has not; a pair that is open at both ends passes. Without a peer, an accepted
                // link that is still open is waited for, and a connected one is not.
                if (slot->peer != nullptr ? slot->peer->closed : slot->accepted)
                    return false;
            }
            return true;
        },
        "a link whose far end has gone closes too");
}

// Returns a snapshot: the pointers lead to slots the session owns, but `held` may change once the
// lock is released.
std::vector<LinkSlot*> Session::HeldLinks()
{
    std::vector<LinkSlot*> held;
    std::lock_guard guard(lock);
    for (const auto& slot : slots) {
        if (slot->held)
            held.push_back(slot.get());
    }
    return held;
}

bool Session::AnyHeldLink()
{
    return !HeldLinks().empty();
}

bool Session::IsClosed(LinkSlot* slot)
{
    std::lock_guard guard(lock);
    return slot->closed;
}

// This and the callbacks after it need the Session as their user data. Acceptor and connector
// share the same bookkeeping, and only `accepted` and the context tell their links apart.
void Accepted(Network::Acceptor::_Handle*, Link::_Handle* link, void* session)
{
    Opened(Of(session), link, true, nullptr);
}

void AcceptorReceived(Network::Acceptor::_Handle*, Link::_Handle* link, void* session)
{
    Received(Of(session), link);
}

void AcceptorClosed(Network::Acceptor::_Handle*, Link::_Handle* link, void* session)
{
    Closed(Of(session), link);
}

void Connected(Network::Connector::_Handle*, Link::_Handle* link, void* session)
{
    Opened(Of(session), link, false, nullptr);
}

// Keeps the context that came with this connect in the slot; the plain form stores null.
void ConnectedEx(Network::Connector::_Handle*, Link::_Handle* link, void* session, void* context)
{
    Opened(Of(session), link, false, context);
}

void ConnectorReceived(Network::Connector::_Handle*, Link::_Handle* link, void* session)
{
    Received(Of(session), link);
}

void Disconnected(Network::Connector::_Handle*, Link::_Handle* link, void* session)
{
    Closed(Of(session), link);
}

// Sender and receiver both compute the pattern from here, so the number and the offset are enough
// to check a byte. For sequence 10 and offset 5 the sum is 310 + 35 = 345, which gives 89 in the
// low eight bits.
char DatagramByte(std::uint32_t sequence, std::size_t offset)
{
    return static_cast<char>((sequence * 31u + offset * 7u) & 0xFF);
}

void DatagramReceived(Network::DatagramLink::_Handle* link, Network::Endpoint::_Handle* const sender,
    Halvrin::System::SmartHeap::_Block* datagram, unsigned int size, void* data)
{
    DatagramEnd* end = static_cast<DatagramEnd*>(data);
    Session& session = *end->session;
    FUZZ_REQUIRE(link == end->handle, "a datagram arrives at the link it was sent to");
    FUZZ_REQUIRE(size > 0 && datagram != nullptr, "a datagram has bytes");
    FUZZ_REQUIRE(Halvrin::System::SmartHeap::GetSize(datagram) >= size, "a datagram's block holds it");
    char address[16] = {};
    FUZZ_REQUIRE(
        Network::Endpoint::GetIPAddress(sender, address, sizeof(address)) && std::string(address) == "127.0.0.1",
        "a datagram from this machine names its sender");
    const char* bytes = reinterpret_cast<const char*>(datagram);
    std::uint32_t sequence = 0;
    // With fewer than 4 bytes only part of the number is filled in, so `whole` keeps it from being
    // looked up, and the pattern loop does not run.
    std::memcpy(&sequence, bytes, std::min<std::size_t>(size, sizeof(sequence)));
    const bool whole = size >= sizeof(sequence);
    for (std::size_t offset = sizeof(sequence); offset < size; ++offset)
        FUZZ_REQUIRE(bytes[offset] == DatagramByte(sequence, offset), "a datagram arrives as it was sent");

    {
        std::lock_guard guard(session.lock);
        if (whole) {
            const auto sent = end->expected.find(sequence);
            FUZZ_REQUIRE(sent != end->expected.end(), "each datagram arrives once, where it was sent");
            FUZZ_REQUIRE(size <= sent->second, "a datagram arrives whole or cut to the receive's size");
            // Taking the entry out is what makes a second arrival of the same datagram fail, and
            // what SendStep waits for.
            end->expected.erase(sent);
        } else {
            ++end->unnamed;
        }
        session.changed.notify_all();
    }
    // Keeps a receive outstanding, as the `receiving` flag in the model assumes. From here on the
    // size is the session's, at least 16 in this fuzzer, so these receives never cut off the
    // number.
    Network::DatagramLink::Recv(link, session.repostSize);
}

void CountRelease(Link::_Handle* link, void* session)
{
    FUZZ_REQUIRE(link != nullptr, "a release function is handed its link");
    // An atomic count, so a release can be recorded without taking the session's lock.
    Of(session).releasesRun.fetch_add(1);
}

} // namespace Halvrin::Fuzzing
