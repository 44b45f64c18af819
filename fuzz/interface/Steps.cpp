/*
 * Drives the networking library with one small operation at a time, chosen by bytes of the input,
 * and compares each outcome with what the session remembers about its links, filters and owners.
 * RunStep picks the operation; most operations on a link take one that the session still holds,
 * make the call, check its result and error code, and then update the remembered state. Connecting
 * makes the two ends of a link partners, which lets sending wait until the data has arrived and
 * compare both directions. Callbacks fill the shared slots on pool threads, so those fields are
 * read under the session's lock, while the library is called without it. TearDown runs last: it
 * destroys whatever is left in an order drawn from a seed, then checks that every link closed and
 * every release function ran.
 */
#include "interface/Steps.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Network/AcceptorExtensions.h"
#include "Network/Endpoint.h"
#include "Network/Interrupter.h"
#include "Network/LinkConfig.h"
#include "Network/LinkExtensions.h"
#include "System/Diagnostics.h"
#include "System/SmartHeap.h"
#include "System/Stream.h"
#include "interface/DatagramSteps.h"
#include "interface/PassingFilters.h"
#include "support/FreePort.h"
#include "support/Require.h"

namespace Halvrin::Fuzzing {
namespace {

namespace Acceptor = Network::Acceptor;
namespace Connector = Network::Connector;
namespace Endpoint = Network::Endpoint;
namespace ErrorCode = Network::ErrorCode;
namespace Filter = Network::Filter;
namespace FilterChain = Network::FilterChain;
namespace Interrupter = Network::Interrupter;
namespace Link = Network::Link;
namespace LinkConfig = Network::LinkConfig;
namespace SmartHeap = Halvrin::System::SmartHeap;
namespace Stream = Halvrin::System::Stream;

// Counts attempts, not links: ConnectStep adds one before it connects, so refused and failed
// connects use up the limit too.
constexpr int maxConnects = 4;
// Once this many filters exist, ChainAddStep reuses one of them instead of making another.
// Destroying a removed filter makes room again.
constexpr std::size_t maxFilters = 6;
constexpr unsigned int maxSend = 4096;
// About one send in eight draws its size from this range, so up to 262144 bytes; the others stay
// within maxSend.
constexpr unsigned int maxBurst = 1u << 18;

unsigned int LastError()
{
    return Halvrin::System::Diagnostics::GetLastError();
}

// Gives one of the links the session holds a reference to, or null when there is none, and callers
// then skip their step. The reference is what keeps the handle usable. A held link may already be
// closed, so each step has to allow for that as well.
LinkSlot* PickLink(Session& session, InputReader& input)
{
    const std::vector<LinkSlot*> held = session.HeldLinks();
    if (held.empty())
        return nullptr;
    return held[input.Below(static_cast<unsigned int>(held.size()))];
}

// The chain may change only while no link can raise an event on it.
bool ChainMayChange(Session& session)
{
    // Both owners must be gone because either may have been created with the chain, and destroying
    // an owner reports its links closed first. The last flag is set by TearDown and is not cleared
    // again, so from then on the chain stays as it is.
    return session.acceptor == nullptr && session.connector == nullptr && !session.filterDestroyedInChain;
}

Network::FilterChain::_Handle* ChainForNewOwner(Session& session, InputReader& input)
{
    // The flag is read first, so the input advances by the same amount whether or not the chain
    // can still be used. Null makes an owner without any filters.
    return input.Flag() && !session.filterDestroyedInChain ? session.chain : nullptr;
}

// ---- owners ----

void RegisterAcceptorCallbacks(Session& session)
{
    // All three go in together because Start refuses an acceptor without its callbacks, and
    // acceptorCallbacks stands for the whole set. The session passed here comes back to the
    // callbacks as their user data.
    Acceptor::SetOnAccepted(session.acceptor, Accepted, &session);
    Acceptor::SetOnReceived(session.acceptor, AcceptorReceived, &session);
    Acceptor::SetOnClosed(session.acceptor, AcceptorClosed, &session);
    session.acceptorCallbacks = true;
}

void RegisterConnectorCallbacks(Session& session)
{
    Connector::SetOnConnected(session.connector, Connected, &session);
    Connector::SetOnConnectedEx(session.connector, ConnectedEx, &session);
    Connector::SetOnReceived(session.connector, ConnectorReceived, &session);
    Connector::SetOnDisconnected(session.connector, Disconnected, &session);
    // Three flags rather than one, because a connect needs the connected callback that fits its
    // form, plus the received and disconnected pair.
    session.connectedCallback = session.connectedExCallback = session.connectorCallbacks = true;
}

// An acceptor on 127.0.0.1, listening when it has its callbacks. Starting an acceptor
// that listens already starts it again on new sockets.
void StartAcceptor(Session& session, InputReader& input)
{
    if (session.acceptor == nullptr) {
        session.acceptor = Acceptor::CreateHandle(session.pool, ChainForNewOwner(session, input));
        FUZZ_REQUIRE_CODE(session.acceptor != nullptr, ErrorCode::Success, "an acceptor can be made");
        // The flag may leave the callbacks out. The acceptor then stays unable to start until
        // RegisterMissingCallbacks supplies them and a later step starts it.
        if (!input.Flag())
            RegisterAcceptorCallbacks(session);
        // With neither callbacks nor bindings the expected code is NotReady, so missing callbacks
        // are reported ahead of missing bindings. NoBinding is seen only once the callbacks are
        // there.
        FUZZ_REQUIRE_CODE(!Acceptor::Start(session.acceptor),
            session.acceptorCallbacks ? ErrorCode::NoBinding : ErrorCode::NotReady,
            "an acceptor without bindings does not start");
    }
    // Port 0: the system picks a port at each Start, which is read back.
    if (!session.bound) {
        FUZZ_REQUIRE_CODE(Acceptor::AddBinding(session.acceptor, "127.0.0.1", 0, true), ErrorCode::Success,
            "a binding on port 0 is added");
        // Stopping leaves the binding in place, so this stays true until the acceptor is
        // destroyed. Adding the same binding again would be refused as AlreadyExists.
        session.bound = true;
    }
    if (!session.acceptorCallbacks) {
        FUZZ_REQUIRE_CODE(!Acceptor::Start(session.acceptor), ErrorCode::NotReady,
            "an acceptor without its callbacks does not start");
        FUZZ_REQUIRE_CODE(Acceptor::GetListeningPort(session.acceptor, "127.0.0.1", 0) == 0, ErrorCode::NotStarted,
            "an acceptor that did not start listens on no port");
        return;
    }
    session.listening = Acceptor::Start(session.acceptor);
    FUZZ_REQUIRE_CODE(session.listening, ErrorCode::Success, "an acceptor with its callbacks starts on port 0");
    // Read back after every Start, since a restart on port 0 can bring another port. AfterConnect
    // recognises the acceptor's end of a new link by this value, so a stale one would leave it
    // waiting for a link that cannot match.
    session.port = Acceptor::GetListeningPort(session.acceptor, "127.0.0.1", 0);
    FUZZ_REQUIRE_CODE(session.port != 0, ErrorCode::Success, "a started acceptor tells the port it listens on");
}

void StopAcceptor(Session& session)
{
    if (session.acceptor == nullptr)
        return;
    // Also expected to succeed on an acceptor that is not listening. The port keeps its last
    // value, but ConnectStep uses it only while listening is true.
    FUZZ_REQUIRE_CODE(Acceptor::Stop(session.acceptor), ErrorCode::Success, "Stop always succeeds");
    session.listening = false;
}

void DestroyAcceptor(Session& session)
{
    if (session.acceptor == nullptr)
        return;
    // When this returns, the closed callback must have run for every accepted link, which is why
    // the check below reads the slots once and does not wait. The session's lock must be free
    // here, as those callbacks take it.
    Acceptor::DestroyHandle(session.acceptor);
    session.acceptor = nullptr;
    session.acceptorCallbacks = session.listening = session.bound = false;
    session.port = 0;
    {
        std::lock_guard guard(session.lock);
        for (const auto& slot : session.slots)
            FUZZ_REQUIRE(!slot->accepted || slot->closed, "a destroyed acceptor has reported every link closed");
    }
    // The connector's ends of those links learn of the close through their own receives, which
    // takes time, so the step waits for them. The guard's block has ended by now because the wait
    // needs the same lock, and a std::mutex cannot be locked twice by one thread.
    session.Settle();
}

void EnsureConnector(Session& session, InputReader& input)
{
    if (session.connector != nullptr)
        return;
    session.connector = Connector::CreateHandle(session.pool, ChainForNewOwner(session, input));
    FUZZ_REQUIRE_CODE(session.connector != nullptr, ErrorCode::Success, "a connector can be made");
    // With the top bit clear, everything is registered. With it set, bit 0 leaves out OnConnected,
    // bit 1 leaves out OnConnectedEx, and the received and disconnected callbacks are missing in
    // any case. So 0x82 registers only OnConnected, and every connect is refused until
    // RegisterMissingCallbacks has run.
    const unsigned int missing = input.Byte();
    if ((missing & 0x80) == 0) {
        RegisterConnectorCallbacks(session);
        return;
    }
    // The input leaves some callbacks out; connects that need them are refused.
    if ((missing & 1) == 0) {
        Connector::SetOnConnected(session.connector, Connected, &session);
        session.connectedCallback = true;
    }
    if ((missing & 2) == 0) {
        Connector::SetOnConnectedEx(session.connector, ConnectedEx, &session);
        session.connectedExCallback = true;
    }
}

void DestroyConnector(Session& session)
{
    if (session.connector == nullptr)
        return;
    // As with the acceptor, the links this owner made must be reported closed by the time the call
    // returns, and then the accepted ends are given time to notice.
    Connector::DestroyHandle(session.connector);
    session.connector = nullptr;
    session.connectedCallback = session.connectedExCallback = session.connectorCallbacks = false;
    {
        std::lock_guard guard(session.lock);
        for (const auto& slot : session.slots)
            FUZZ_REQUIRE(slot->accepted || slot->closed, "a destroyed connector has reported every link closed");
    }
    session.Settle();
}

void RegisterMissingCallbacks(Session& session)
{
    // Registers the full set again even when a connector already has some of it. It does not start
    // the acceptor: that takes another StartAcceptor step.
    if (session.acceptor != nullptr && !session.acceptorCallbacks)
        RegisterAcceptorCallbacks(session);
    if (session.connector != nullptr && !session.connectorCallbacks)
        RegisterConnectorCallbacks(session);
}

// ---- connecting ----

std::size_t ConnectorLinks(Session& session)
{
    // The caller must hold the session's lock, because the opened callbacks add slots on pool
    // threads.
    return static_cast<std::size_t>(
        std::count_if(session.slots.begin(), session.slots.end(), [](const auto& slot) { return !slot->accepted; }));
}

// After a connect that succeeded: its link is reported, and when it reached this
// session's acceptor, the acceptor's end is found by its port and the two are paired.
// A link that reached something else is closed again.
void AfterConnect(Session& session, std::size_t linksBefore, bool reachesAcceptor, void* context)
{
    LinkSlot* mine = nullptr;
    // The connected callback may run before or after the connect returns, so the count is compared
    // with the one taken beforehand. Connects are made one at a time, so the newest slot not made
    // by the acceptor belongs to this one: with two connector links before and three now, the
    // search from the back stops at the third.
    session.WaitFor(
        [&] {
            if (ConnectorLinks(session) <= linksBefore)
                return false;
            for (auto slot = session.slots.rbegin(); slot != session.slots.rend(); ++slot) {
                if (!(*slot)->accepted) {
                    mine = slot->get();
                    break;
                }
            }
            return true;
        },
        "a connect that succeeded is followed by the connected callback");
    // Holds for plain Connect too, where both sides are null.
    FUZZ_REQUIRE(mine->context == context, "OnConnectedEx is handed the context that ConnectEx was given");
    if (!reachesAcceptor) {
        // Nothing of the session's stands at the other end, so no later step could check what is
        // sent there. Waiting for the closed callback means that the next step finds the link
        // fully reported.
        Link::Close(mine->handle);
        session.WaitFor([&] { return mine->closed; }, "a closed link is reported closed");
        return;
    }
    session.WaitFor(
        [&] {
            for (const auto& slot : session.slots) {
                // The two ends see the same pair of ports from opposite sides: if the connector's
                // end is local 50000 and remote 40000, the acceptor's is local 40000 and remote
                // 50000. Slots that already have a partner are passed over, so an older link with
                // the same ports is not taken by mistake.
                if (slot->accepted && slot->peer == nullptr && slot->remotePort == mine->localPort
                    && slot->localPort == session.port) {
                    // Both directions are set under one hold of the lock, so no callback sees a
                    // half-made pair. This makes the condition true only once: evaluated again, it
                    // would pass over the slot it has just paired, so the wait must end at the
                    // first true.
                    slot->peer = mine;
                    mine->peer = slot.get();
                    return true;
                }
            }
            return false;
        },
        "the acceptor reports the link that the connector made");
}

void ConnectStep(Session& session, InputReader& input, bool withInterrupter)
{
    if (session.connects >= maxConnects)
        return;
    EnsureConnector(session, input);
    // Counted before the outcome is known, which also gives each attempt of the input its own
    // context value below.
    ++session.connects;

    struct Host {
        const char* text;
        bool loopback; // reaches an acceptor on 127.0.0.1
    };
    static const Host hosts[] = {
        { "127.0.0.1", true }, { "127.1", true }, // the short form of the same address
        { "127.0.0.2", false }, // loopback, but nothing listens there
        { "localhost", false }, // names are not looked up
        { "", false }, // the any address
    };
    // The bound has to match the number of hosts in the table.
    const Host& host = hosts[input.Below(5)];
    static const int timeouts[] = { 0, -1, 5000, 1 };
    const int timeout = timeouts[input.Below(4)];
    const bool toAcceptor = input.Below(4) != 0 && session.listening;
    // Otherwise a port where nothing listens, which only a probe can name.
    const unsigned short port = toAcceptor ? session.port : FreeLoopbackPort();
    const bool extended = input.Flag();
    // Each attempt has a different value, from 0x1010 for the first to 0x1040 for the fourth, so a
    // callback handed the context of another connect is noticed. The value is only compared, not
    // followed as a pointer.
    void* context
        = extended ? reinterpret_cast<void*>(static_cast<std::uintptr_t>(0x1000 + 16 * session.connects)) : nullptr;

    Network::Interrupter::_Handle* interrupter = nullptr;
    bool interrupted = false;
    if (withInterrupter) {
        interrupter = Interrupter::CreateHandle();
        FUZZ_REQUIRE_CODE(interrupter != nullptr, ErrorCode::Success, "an interrupter can be made");
        // The interrupter is set before the connect begins, so one thread is enough to test
        // interruption and the outcome does not hang on timing between threads.
        interrupted = input.Flag();
        if (interrupted)
            FUZZ_REQUIRE_CODE(Interrupter::Set(interrupter), ErrorCode::Success, "an interrupter can be set");
    }

    // Taken before the connect, because its callback can add the new slot before the call returns.
    // Counted afterwards, the new link could be included already, and AfterConnect would wait for
    // one more that never comes.
    std::size_t linksBefore = 0;
    {
        std::lock_guard guard(session.lock);
        linksBefore = ConnectorLinks(session);
    }
    // The shorter forms leave out the interrupter, then the time limit as well.
    const unsigned int form = interrupter != nullptr ? 2 : input.Below(3);
    // Form 0 passes no time limit, so the limit drawn above has no effect there. Form 2 without an
    // interrupter passes null for it. An interrupter forces form 2, the only form that accepts
    // one.
    bool connected = false;
    if (extended) {
        connected = form == 0 ? Connector::ConnectEx(session.connector, host.text, port, context)
            : form == 1       ? Connector::ConnectEx(session.connector, host.text, port, timeout, context)
                              : Connector::ConnectEx(session.connector, host.text, port, timeout, interrupter, context);
    } else {
        connected = form == 0 ? Connector::Connect(session.connector, host.text, port)
            : form == 1       ? Connector::Connect(session.connector, host.text, port, timeout)
                              : Connector::Connect(session.connector, host.text, port, timeout, interrupter);
    }
    // Kept now because the interrupter calls below report through the same error code and could
    // replace it.
    const unsigned int code = LastError();

    if (interrupter != nullptr) {
        bool wasSet = true;
        FUZZ_REQUIRE_CODE(Interrupter::Reset(interrupter, &wasSet), ErrorCode::Success, "an interrupter can be reset");
        // Checked in one direction only: when the interrupter was set, either answer is accepted,
        // as the connect may have changed its state.
        FUZZ_REQUIRE(interrupted || !wasSet, "an interrupter that nobody set was not set");
        Interrupter::DestroyHandle(interrupter);
    }

    // Plain and extended connects each need their own connected callback. Having only the other
    // one is not enough, and the received and disconnected callbacks are needed by both.
    const bool callbacksSet
        = (extended ? session.connectedExCallback : session.connectedCallback) && session.connectorCallbacks;
    if (!callbacksSet) {
        FUZZ_REQUIRE(!connected && code == ErrorCode::NotReady, "a connect without its callbacks is refused");
        return;
    }
    const bool reachesAcceptor = toAcceptor && host.loopback;
    if (!connected) {
        FUZZ_REQUIRE(code == ErrorCode::ConnectFailed || code == ErrorCode::TimedOut || code == ErrorCode::Interrupted
                || code == ErrorCode::InvalidSocket,
            "a failed connect says why");
        FUZZ_REQUIRE(code != ErrorCode::Interrupted || interrupted, "only a set interrupter interrupts");
        // A loopback listener may be missed for two reasons only: the interrupter was set, or a
        // limit of 1 was really passed on. A draw of 1 with form 0 is no excuse, since that form
        // drops the limit.
        FUZZ_REQUIRE(!reachesAcceptor || interrupted || (timeout == 1 && form != 0),
            "a loopback connect to a listener succeeds");
        return;
    }
    FUZZ_REQUIRE(code == ErrorCode::Success, "a connect that succeeded reports success");
    AfterConnect(session, linksBefore, reachesAcceptor, context);
}

// ---- data ----

// Bytes that an end has received are the start of what the other end sent.
void CheckReceivedIsSentPrefix(LinkSlot* sender, LinkSlot* receiver)
{
    // The caller holds the session's lock. A shorter text passes, because data may still be on its
    // way or lost to a close: with "abcd" sent, "ab" is fine, while "ac" or "abcde" is not.
    const std::string& received = receiver->received;
    FUZZ_REQUIRE(received.size() <= sender->sent.size() && sender->sent.compare(0, received.size(), received) == 0,
        "a link receives exactly the bytes its peer sent, in order");
}

void SendStep(Session& session, InputReader& input)
{
    LinkSlot* slot = PickLink(session, input);
    // When echoing, the acceptor's end sends from its received callback on a pool thread. A second
    // sender here could record its bytes in another order than they were queued, and the
    // comparison of sent and received would break.
    if (slot == nullptr || (session.echo && slot->accepted))
        return;
    const unsigned int form = input.Below(3);
    // Now and then more than the sockets' buffers hold, so that the send queue fills.
    const unsigned int size = 1 + (input.Below(8) == 0 ? input.Below(maxBurst) : input.Below(maxSend));
    // Every byte is filled first and then up to 32 at the front come from the input, so large
    // sends cost little input. The replacement covers just as many bytes as were given, which
    // keeps the length at size even when the input runs short.
    std::string bytes(size, static_cast<char>(input.Byte()));
    const std::string given = input.Bytes(std::min(size, 32u));
    bytes.replace(0, given.size(), given);

    bool sent = false;
    if (form == 0) {
        sent = Link::Send(slot->handle, bytes.data(), size);
    } else {
        // Form 1 sends the block whole, so it must be exactly as large as the data. Form 2 may
        // have up to 63 bytes to spare and names the size, which checks that the unused tail does
        // not go out.
        const unsigned int spare = form == 2 ? input.Below(64) : 0;
        SmartHeap::_Block* block = SmartHeap::Alloc(size + spare);
        FUZZ_REQUIRE(block != nullptr, "a block can be had");
        std::memcpy(block, bytes.data(), size);
        sent = form == 1 && spare == 0 ? Link::Send(slot->handle, block) : Link::Send(slot->handle, block, size);
        // Given up as soon as the call returns, whether or not the data was accepted, so queued
        // data cannot depend on this step keeping the block.
        SmartHeap::Free(block);
    }
    const unsigned int code = LastError();
    if (slot->closeWhenSent) {
        FUZZ_REQUIRE(!sent && code == ErrorCode::NotStarted, "a link closing when sent takes no more data");
        return;
    }
    // There is no exception for a closed link: unless CloseWhenSent was called, the call is
    // expected to succeed even then, and the bytes are simply not delivered.
    FUZZ_REQUIRE(sent && code == ErrorCode::Success, "Send queues data on any link");
    {
        // The peer may have received the bytes before they are recorded here. That does no harm to
        // the comparison, because this same thread makes it, and only after this point.
        std::lock_guard guard(session.lock);
        slot->sent += bytes;
    }

    LinkSlot* peer = slot->peer;
    if (peer == nullptr)
        return;
    // The data arrives, and when the peer echoes, comes back.
    session.WaitFor(
        [&] {
            // The second half covers the way back: after 100 bytes to an echoing peer that has
            // sent 100 back, this end must have received 100 as well. A close on either side ends
            // the wait early, since the rest may then be lost, which is why the checks afterwards
            // ask for a prefix and not for equality.
            return slot->closed || peer->closed
                || (peer->received.size() >= slot->sent.size() && slot->received.size() >= peer->sent.size());
        },
        "sent data arrives at the peer, or a link closes",
        [&] {
            std::fprintf(stderr, "received %zu of %zu bytes sent, %zu of %zu sent back\n", peer->received.size(),
                slot->sent.size(), slot->received.size(), peer->sent.size());
        });
    std::lock_guard guard(session.lock);
    CheckReceivedIsSentPrefix(slot, peer);
    CheckReceivedIsSentPrefix(peer, slot);
}

void RecvStep(Session& session, InputReader& input)
{
    LinkSlot* slot = PickLink(session, input);
    if (slot == nullptr)
        return;
    // A receive of 0 bytes is allowed; it closes the link when it completes.
    const unsigned int size = input.Below(4) == 0 ? 0 : 1 + input.Below(65536);
    // Read before the call because the link can close at any moment on a pool thread. A link
    // closed beforehand must refuse the receive; one that was open may accept it or may have begun
    // closing in between, so both answers pass.
    const bool wasClosed = session.IsClosed(slot);
    const bool posted = Link::Recv(slot->handle, size);
    const unsigned int code = LastError();
    FUZZ_REQUIRE((posted && code == ErrorCode::Success) || (!posted && code == ErrorCode::NotStarted),
        "a receive is posted, or refused on a closing link");
    FUZZ_REQUIRE(!wasClosed || !posted, "a closed link posts no receive");
}

void CloseStep(Session& session, InputReader& input, bool whenSent)
{
    LinkSlot* slot = PickLink(session, input);
    if (slot == nullptr)
        return;
    const bool wasClosed = session.IsClosed(slot);
    // A second CloseWhenSent on the same link must be refused, even if the first has not been
    // reported closed yet.
    const bool again = whenSent && slot->closeWhenSent;
    const bool closing = whenSent ? Link::CloseWhenSent(slot->handle) : Link::Close(slot->handle);
    const unsigned int code = LastError();
    FUZZ_REQUIRE((closing && code == ErrorCode::Success) || (!closing && code == ErrorCode::NotStarted),
        "a close succeeds, or finds the link closing already");
    FUZZ_REQUIRE(!(wasClosed || again) || !closing, "a link closes once");
    // Remembered only when the call took effect, because SendStep expects every later send on the
    // link to be refused once this is set.
    if (whenSent && closing)
        slot->closeWhenSent = true;
    // Waits even when the call was refused, since a refusal means that the link is closing already
    // and its callback is still owed. Settle then lets the partner see the end of the stream.
    session.WaitFor([&] { return slot->closed; }, "a closed link is reported closed");
    session.Settle();
}

void QueuedBytesStep(Session& session, InputReader& input)
{
    LinkSlot* slot = PickLink(session, input);
    if (slot == nullptr)
        return;
    const bool wasClosed = session.IsClosed(slot);
    const unsigned long long queued = Link::GetQueuedBytes(slot->handle);
    const unsigned int code = LastError();
    // Read after the queue was measured. The record of sent bytes only grows, so reading it later
    // can only loosen the comparison, not fail it wrongly.
    std::size_t sent = 0;
    {
        std::lock_guard guard(session.lock);
        sent = slot->sent.size();
    }
    FUZZ_REQUIRE(queued <= sent, "no more bytes are queued than were sent");
    FUZZ_REQUIRE(!wasClosed || (queued == 0 && code == ErrorCode::NotStarted), "a closed link has nothing queued");
    FUZZ_REQUIRE(code == ErrorCode::Success || code == ErrorCode::NotStarted, "queued bytes are told");
}

// Takes bytes out of the read stream from the fuzzing thread, as a program that reads
// outside the callbacks does; the received callback finds the rest.
void ReadStreamStep(Session& session, InputReader& input)
{
    LinkSlot* slot = PickLink(session, input);
    if (slot == nullptr)
        return;
    // From here to the unlock the received callback cannot take bytes from the stream, so the size
    // read next stays true for the Peek and the Skip.
    Stream::_Handle* stream = Link::LockReadStream(slot->handle);
    FUZZ_REQUIRE_CODE(stream != nullptr, ErrorCode::Success, "a held link has a read stream");
    const unsigned int available = Stream::GetSize(stream);
    // Takes anything from nothing to all of it: with 10 bytes available, 0 to 10. Peek copies
    // without removing, and Skip then removes the same number.
    std::string bytes(input.Below(available + 1), '\0');
    FUZZ_REQUIRE(Stream::Peek(stream, bytes.data(), static_cast<unsigned int>(bytes.size())) == bytes.size()
            && Stream::Skip(stream, static_cast<unsigned int>(bytes.size())) == bytes.size(),
        "the read stream hands out what it holds");
    {
        // Recorded while the stream is still locked. If it were let go first, the received
        // callback could take the bytes that follow and append them ahead of these, and the
        // received text would be out of order.
        std::lock_guard guard(session.lock);
        slot->received += bytes;
    }
    FUZZ_REQUIRE_CODE(Link::UnlockReadStream(slot->handle), ErrorCode::Success, "the read stream is let go");
}

// ---- attributes, data, configuration, endpoints ----

void AddAttributeStep(Session& session, InputReader& input)
{
    LinkSlot* slot = PickLink(session, input);
    if (slot == nullptr)
        return;
    const std::string name = input.Text(6);
    // Ranges from 1 to 256, so a stored value is not null and differs from the marker address that
    // the find step uses. It is only compared, not followed.
    void* value = reinterpret_cast<void*>(static_cast<std::uintptr_t>(1 + input.Byte()));
    const bool withRelease = input.Flag();
    const bool present = slot->attributes.count(name) != 0;
    const Link::ReleaseFunction release = &CountRelease;
    const bool added = withRelease ? Link::AddAttribute(slot->handle, name.c_str(), value, release, &session)
                                   : Link::AddAttribute(slot->handle, name.c_str(), value);
    FUZZ_REQUIRE_CODE(added == !present, present ? ErrorCode::AlreadyExists : ErrorCode::Success,
        "an attribute is added exactly when its name is new");
    if (!added)
        return;
    slot->attributes[name] = { value, withRelease };
    // Each armed release function is expected to run once when the link goes away. TearDown
    // compares this total with the number that ran.
    if (withRelease)
        ++session.releasesArmed;
}

std::string AttributeName(LinkSlot* slot, InputReader& input)
{
    // Half the time a name that is present is chosen, when there is one; otherwise a free text,
    // which may still happen to match. The flag is read even when the link has no attributes.
    if (input.Flag() && !slot->attributes.empty()) {
        auto entry = slot->attributes.begin();
        std::advance(entry, input.Below(static_cast<unsigned int>(slot->attributes.size())));
        return entry->first;
    }
    return input.Text(6);
}

void FindOrRemoveAttributeStep(Session& session, InputReader& input)
{
    LinkSlot* slot = PickLink(session, input);
    if (slot == nullptr)
        return;
    const bool remove = input.Flag();
    const std::string name = AttributeName(slot, input);
    const auto entry = slot->attributes.find(name);
    const bool present = entry != slot->attributes.end();
    if (!remove) {
        // The session's address serves as a marker: after a miss, the output must still hold it,
        // which shows that a failed find writes nothing.
        void* untouched = &session;
        void* found = untouched;
        const bool foundIt = Link::FindAttribute(slot->handle, name.c_str(), &found);
        FUZZ_REQUIRE_CODE(foundIt == present, present ? ErrorCode::Success : ErrorCode::NotFound,
            "an attribute is found exactly when it is present");
        FUZZ_REQUIRE(found == (present ? entry->second.first : untouched), "FindAttribute gives the value stored");
        return;
    }
    const bool removed = Link::RemoveAttribute(slot->handle, name.c_str());
    FUZZ_REQUIRE_CODE(removed == present, present ? ErrorCode::Success : ErrorCode::NotFound,
        "an attribute is removed exactly when it is present");
    if (!removed)
        return;
    // The entry is read before it is erased, as the iterator is no longer valid afterwards.
    if (entry->second.second)
        --session.releasesArmed; // removing never calls the release function
    slot->attributes.erase(entry);
}

void DataStep(Session& session, InputReader& input)
{
    LinkSlot* slot = PickLink(session, input);
    if (slot == nullptr)
        return;
    void* data = reinterpret_cast<void*>(static_cast<std::uintptr_t>(input.Byte()));
    // Form 0 stores only the pointer and leaves a release function registered earlier in force, so
    // dataRelease stays unchanged. Form 1 registers one, and form 2 passes null, which takes an
    // earlier one away.
    const unsigned int form = input.Below(3);
    if (form == 0) {
        FUZZ_REQUIRE_CODE(Link::SetData(slot->handle, data), ErrorCode::Success, "SetData succeeds");
    } else {
        // The armed count moves by the difference between new and old: registering over an
        // existing function gives 1 - 1 = 0, a first one adds 1, and clearing one subtracts 1.
        const Link::ReleaseFunction release = form == 1 ? &CountRelease : nullptr;
        FUZZ_REQUIRE_CODE(Link::SetData(slot->handle, data, release, &session), ErrorCode::Success, "SetData succeeds");
        // A release function that is replaced is never called.
        session.releasesArmed += (form == 1 ? 1 : 0) - (slot->dataRelease ? 1 : 0);
        slot->dataRelease = form == 1;
    }
    slot->data = data;
    FUZZ_REQUIRE_CODE(Link::GetData(slot->handle) == slot->data, ErrorCode::Success, "GetData gives what was stored");
}

void ConfigStep(Session& session, InputReader& input)
{
    LinkSlot* slot = PickLink(session, input);
    if (slot == nullptr)
        return;
    Network::LinkConfig::_Handle* config = Link::GetConfig(slot->handle);
    FUZZ_REQUIRE_CODE(config != nullptr, ErrorCode::Success, "a link has its configuration");
    static const char* const keys[] = { "SendBufferSize", "RecvBufferSize", "KeepAlive", "TcpNoDelay" };
    // Values 0 to 3 name a known key, 4 uses text from the input and 5 passes a null key. Text
    // from the input can spell a known key too, so known is decided by comparing and not by the
    // draw alone.
    const unsigned int pick = input.Below(6);
    const std::string text = pick >= 4 ? input.Text(16) : keys[pick];
    const char* key = pick == 5 ? nullptr : text.c_str();
    const bool known = pick < 4 || std::find(std::begin(keys), std::end(keys), text) != std::end(keys);
    unsigned int form = input.Below(4);
    int value = static_cast<int>(input.Below(1 << 20));
    // A socket buffer smaller than one loopback segment makes the kernel drop every
    // segment and back off for seconds: buffer sizes are set from 64 KiB up, and
    // the bool form (a size of 1) only reads them.
    const bool bufferKey = key != nullptr && (text == keys[0] || text == keys[1]);
    if (bufferKey) {
        // Buffer sizes thus lie between 65536 and 1114111. Form 1 is turned into the bool read,
        // the default case below.
        value += 1 << 16;
        if (form == 1)
            form = 3;
    }
    const bool wasClosed = session.IsClosed(slot);
    // A marker that no successful read is needed to explain: if GetValue fails, the last check
    // expects to find it unchanged.
    int intValue = -7;
    bool boolValue = false;
    bool result = false;
    switch (form) {
    case 0:
        result = LinkConfig::SetValue(config, key, value);
        break;
    case 1:
        result = LinkConfig::SetValue(config, key, value > 0);
        break;
    case 2:
        result = LinkConfig::GetValue(config, key, &intValue);
        break;
    default:
        result = LinkConfig::GetValue(config, key, &boolValue);
        break;
    }
    const unsigned int code = LastError();
    // The order of these branches is the order in which refusals are expected: a null key first,
    // then an unknown one, and only then a closed link. An unknown key on a closed link is
    // therefore NotFound.
    if (key == nullptr) {
        FUZZ_REQUIRE(!result && code == ErrorCode::InvalidArgument, "a null key is refused");
    } else if (!known) {
        FUZZ_REQUIRE(!result && code == ErrorCode::NotFound, "an unknown key is not found");
    } else if (wasClosed) {
        FUZZ_REQUIRE(!result && code == ErrorCode::SocketOptionFailed, "a closed link's options are refused");
    } else {
        // SocketOptionFailed is accepted for an open link too, since it may have closed after
        // wasClosed was read, or the system may refuse the value.
        FUZZ_REQUIRE(result == (code == ErrorCode::Success)
                && (code == ErrorCode::Success || code == ErrorCode::SocketOptionFailed),
            "an option is set or read, or the socket refuses it");
    }
    FUZZ_REQUIRE(form != 2 || result || intValue == -7, "a failed read leaves the value alone");
}

void EndpointStep(Session& session, InputReader& input)
{
    LinkSlot* slot = PickLink(session, input);
    if (slot == nullptr)
        return;
    // Both handles belong to the link and are not destroyed here; only the copy made further down
    // is this step's own.
    Network::Endpoint::_Handle* local = Link::GetLocalEndpoint(slot->handle);
    Network::Endpoint::_Handle* remote = Link::GetRemoteEndpoint(slot->handle);
    FUZZ_REQUIRE(local != nullptr && remote != nullptr, "a link has both endpoints");
    Network::Endpoint::_Handle* endpoint = input.Flag() ? local : remote;
    // A buffer of exactly the size the call is told, so that a write past it is seen.
    const unsigned int size = input.Below(17);
    std::vector<char> buffer(size, 'x');
    const bool copied = Endpoint::GetIPAddress(endpoint, size == 0 ? nullptr : buffer.data(), size);
    const unsigned int code = LastError();
    if (size == 0) {
        FUZZ_REQUIRE(!copied && code == ErrorCode::InvalidArgument, "an empty buffer is refused");
    } else if (size < sizeof("127.0.0.1")) {
        FUZZ_REQUIRE(!copied && code == ErrorCode::Failed && buffer[0] == '\0', "a short buffer gets an empty text");
    } else {
        FUZZ_REQUIRE(copied && std::strcmp(buffer.data(), "127.0.0.1") == 0, "a loopback link has loopback ends");
    }
    Network::Endpoint::_Handle* copy = Endpoint::CreateHandle(endpoint);
    FUZZ_REQUIRE_CODE(copy != nullptr, ErrorCode::Success, "an endpoint can be copied");
    unsigned short port = 0;
    Network::IP::Version::Type version = Network::IP::Version::Unspecified;
    FUZZ_REQUIRE(Endpoint::GetPort(copy, &port) && Endpoint::GetVersion(copy, &version), "a copy reads as its source");
    // Compared with the ports stored when the link opened, not with the source endpoint, so a
    // wrong value in the source is caught as well.
    FUZZ_REQUIRE(
        port == (endpoint == local ? slot->localPort : slot->remotePort) && version == Network::IP::Version::IPv4,
        "a copy holds its source's port and version");
    Endpoint::DestroyHandle(copy);
}

// ---- references ----

void ReleaseStep(Session& session, InputReader& input)
{
    LinkSlot* slot = PickLink(session, input);
    if (slot == nullptr)
        return;
    // The count also holds the references of operations in progress, which come and
    // go on pool threads, and the owner's, given back once the closed callback has
    // returned: only the session's own reference is sure to stay.
    if (input.Flag()) {
        // At least the session's reference and the new one are counted, hence 2 or more, and 1 or
        // more once the new one is given back.
        const int more = Link::AddRef(slot->handle);
        const int back = Link::Release(slot->handle);
        FUZZ_REQUIRE(more >= 2 && back >= 1, "AddRef and Release count");
        return;
    }
    // Gives up the session's own reference, so the handle must not be used after this. The slot
    // itself remains, as the callbacks and the partner still refer to it.
    const int left = Link::Release(slot->handle);
    FUZZ_REQUIRE_CODE(left >= 0, ErrorCode::Success, "Release gives the count left");
    FUZZ_REQUIRE(left >= 1 || session.IsClosed(slot), "an open link stays held by its owner");
    std::lock_guard guard(session.lock);
    // Takes the link out of HeldLinks, so later steps cannot pick it and TearDown does not release
    // it a second time.
    slot->held = false;
}

// ---- the filter chain ----

void ChainAddStep(Session& session, InputReader& input)
{
    if (!ChainMayChange(session))
        return;
    const std::string name = input.Text(8);
    FuzzFilter* filter = nullptr;
    // An existing filter is used by choice or because the limit is reached. It may stand in the
    // chain already, which tests that adding it twice is refused.
    if (input.Flag() || session.filters.size() >= maxFilters) {
        if (session.filters.empty())
            return;
        filter = &session.filters[input.Below(static_cast<unsigned int>(session.filters.size()))];
    } else {
        session.filters.push_back({ MakePassingFilter(input.Byte()), std::string(), false });
        // Taken after the push, since growing the vector can move its elements and would leave an
        // earlier pointer dangling.
        filter = &session.filters.back();
    }
    // Only filters in the chain occupy a name. A removed one keeps its old name in the record, and
    // that must not count as taken.
    const bool taken = std::any_of(session.filters.begin(), session.filters.end(),
        [&](const FuzzFilter& other) { return other.inChain && other.name == name; });
    const bool added = FilterChain::Add(session.chain, name.c_str(), filter->handle);
    // Either obstacle is enough: a filter that stands in the chain as "a" is refused as "b" even
    // though "b" is free.
    FUZZ_REQUIRE_CODE(added == !(taken || filter->inChain), added ? ErrorCode::Success : ErrorCode::AlreadyExists,
        "a filter joins the chain when its name is free and it stands in none");
    if (added) {
        filter->inChain = true;
        filter->name = name;
    }
    FUZZ_REQUIRE(!added || FilterChain::Find(session.chain, name.c_str()) == filter->handle,
        "a filter added is found under its name");
}

void ChainRemoveStep(Session& session, InputReader& input)
{
    if (!ChainMayChange(session))
        return;
    std::string name;
    if (input.Flag() && !session.filters.empty())
        name = session.filters[input.Below(static_cast<unsigned int>(session.filters.size()))].name;
    else
        name = input.Text(8);
    // The name may have come from a filter that is not in the chain, so the record is searched for
    // one that is. If there is none, the removal must fail with NotFound.
    const auto filter = std::find_if(session.filters.begin(), session.filters.end(),
        [&](const FuzzFilter& other) { return other.inChain && other.name == name; });
    const bool present = filter != session.filters.end();
    const bool removed = FilterChain::Remove(session.chain, name.c_str());
    FUZZ_REQUIRE_CODE(removed == present, present ? ErrorCode::Success : ErrorCode::NotFound,
        "a filter is removed exactly when its name is in the chain");
    if (!removed)
        return;
    FUZZ_REQUIRE(Filter::GetPrev(filter->handle) == nullptr && Filter::GetNext(filter->handle) == nullptr,
        "a removed filter has no neighbours");
    FUZZ_REQUIRE(FilterChain::Find(session.chain, name.c_str()) == nullptr, "a removed filter is not found");
    filter->inChain = false;
    // A filter that is not destroyed stays in the record and can be added again later, under any
    // name.
    if (input.Flag()) {
        Filter::DestroyHandle(filter->handle);
        session.filters.erase(filter);
    }
}

// ---- refused calls ----

// A null handle, or a bad argument with a good handle: refused with its code, and
// nothing changes.
void RefusedCallStep(Session& session, InputReader& input)
{
    LinkSlot* slot = PickLink(session, input);
    Link::_Handle* link = slot != nullptr ? slot->handle : nullptr;
    // The handle is checked ahead of the arguments: without a link to use, the same bad argument
    // is expected to give InvalidHandle.
    const unsigned int badArgument = link != nullptr ? ErrorCode::InvalidArgument : ErrorCode::InvalidHandle;
    // Made for every case and freed at the end, so no case may return early. Its 4 bytes are one
    // short of the 5 that case 2 asks to send.
    SmartHeap::_Block* block = SmartHeap::Alloc(4);
    void* found = &session;
    unsigned short port = 0;
    switch (input.Below(12)) {
    case 0:
        FUZZ_REQUIRE_CODE(
            !Link::Send(link, static_cast<const void*>(nullptr), 5u), badArgument, "Send refuses null data");
        break;
    case 1:
        FUZZ_REQUIRE_CODE(!Link::Send(link, "abc", 0u), badArgument, "Send refuses no data");
        break;
    case 2:
        FUZZ_REQUIRE_CODE(!Link::Send(link, block, 5u), badArgument, "Send refuses more than the block holds");
        break;
    case 3:
        FUZZ_REQUIRE_CODE(
            !Link::Send(link, static_cast<SmartHeap::_Block*>(nullptr)), badArgument, "Send refuses a null block");
        break;
    case 4:
        FUZZ_REQUIRE_CODE(!Link::AddAttribute(link, nullptr, &session), badArgument, "a null name is refused");
        break;
    case 5:
        FUZZ_REQUIRE_CODE(
            !Link::FindAttribute(link, nullptr, &found) && found == &session, badArgument, "a null name is refused");
        break;
    case 6:
        FUZZ_REQUIRE_CODE(!Link::RemoveAttribute(link, nullptr), badArgument, "a null name is refused");
        break;
    case 7:
        // Without a link the endpoint is null as well, so the expected code changes from
        // InvalidArgument to InvalidHandle here too.
        FUZZ_REQUIRE_CODE(!Endpoint::GetPort(link != nullptr ? Link::GetLocalEndpoint(link) : nullptr, nullptr),
            badArgument, "GetPort refuses a null port");
        break;
    case 8:
        FUZZ_REQUIRE_CODE(!Acceptor::Start(nullptr) && !Acceptor::AddBinding(nullptr, "127.0.0.1", 1, true),
            ErrorCode::InvalidHandle, "a null acceptor is refused");
        break;
    case 9:
        FUZZ_REQUIRE_CODE(
            !Connector::Connect(nullptr, "127.0.0.1", 1), ErrorCode::InvalidHandle, "a null connector is refused");
        break;
    case 10:
        FUZZ_REQUIRE_CODE(!FilterChain::Add(session.chain, nullptr, nullptr), ErrorCode::InvalidArgument,
            "a chain refuses a null name");
        FUZZ_REQUIRE_CODE(!Endpoint::GetPort(nullptr, &port), ErrorCode::InvalidHandle, "a null endpoint is refused");
        break;
    default:
        // Address and port alone make a binding the same: the last argument differs from the one
        // used in StartAcceptor, and the second add is still refused.
        if (session.acceptor != nullptr && session.bound) {
            // The binding of the session's acceptor is there already.
            FUZZ_REQUIRE_CODE(!Acceptor::AddBinding(session.acceptor, "127.0.0.1", 0, false), ErrorCode::AlreadyExists,
                "a binding is added once");
            FUZZ_REQUIRE_CODE(!Acceptor::RemoveBinding(session.acceptor, "127.0.0.2", 0), ErrorCode::NotFound,
                "a binding that was never added is not found");
            FUZZ_REQUIRE_CODE(Acceptor::GetListeningPort(session.acceptor, "127.0.0.2", 0) == 0, ErrorCode::NotFound,
                "a binding that was never added has no port");
        }
        break;
    }
    SmartHeap::Free(block);
}

} // namespace

void RunStep(Session& session, InputReader& input)
{
    // Connects without an interrupter and sends own two numbers each, so they come up twice as
    // often as the other steps. The last number, 21, falls to the default case.
    const unsigned int which = input.Below(22);
    // The printed count covers every link opened for this input, including closed ones.
    if (std::getenv("HALVRIN_FUZZ_TRACE") != nullptr)
        std::fprintf(stderr, "step %u, links %zu\n", which, session.slots.size());
    switch (which) {
    case 0:
        StartAcceptor(session, input);
        break;
    case 1:
    case 2:
        ConnectStep(session, input, false);
        break;
    case 3:
        ConnectStep(session, input, true);
        break;
    case 4:
    case 5:
        SendStep(session, input);
        break;
    case 6:
        RecvStep(session, input);
        break;
    case 7:
        CloseStep(session, input, input.Flag());
        break;
    case 8:
        QueuedBytesStep(session, input);
        break;
    case 9:
        ReadStreamStep(session, input);
        break;
    case 10:
        AddAttributeStep(session, input);
        break;
    case 11:
        FindOrRemoveAttributeStep(session, input);
        break;
    case 12:
        DataStep(session, input);
        break;
    case 13:
        ConfigStep(session, input);
        break;
    case 14:
        EndpointStep(session, input);
        break;
    case 15:
        ReleaseStep(session, input);
        break;
    case 16:
        input.Flag() ? ChainAddStep(session, input) : ChainRemoveStep(session, input);
        break;
    case 17:
        RefusedCallStep(session, input);
        break;
    case 18:
        input.Flag() ? StopAcceptor(session) : RegisterMissingCallbacks(session);
        break;
    case 19:
        DestroyConnector(session);
        break;
    case 20:
        DestroyAcceptor(session);
        break;
    default:
        RunDatagramStep(session, input);
        break;
    }
}

void TearDown(Session& session, unsigned int seed)
{
    // Draws the next index from a linear congruential sequence, so the same seed gives the same
    // order again. The low 8 bits are dropped because they repeat with short periods in such a
    // sequence. From seed 0 the state becomes 12345, 12345 >> 8 is 48, and with 5 items that picks
    // index 3. The count must not be 0.
    const auto pick = [&seed](std::size_t count) {
        seed = seed * 1103515245u + 12345u;
        return static_cast<std::size_t>((seed >> 8) % count);
    };
    for (;;) {
        enum class Kind { Connector, Acceptor, Datagram, LinkReference, Pool, Chain, Filter };
        struct Item {
            Kind kind;
            std::size_t index;
        };
        // Rebuilt in every round, because destroying one thing can allow another and shifts the
        // indexes of filters and held links.
        std::vector<Item> items;
        if (session.connector != nullptr)
            items.push_back({ Kind::Connector, 0 });
        if (session.acceptor != nullptr)
            items.push_back({ Kind::Acceptor, 0 });
        for (std::size_t i = 0; i < 2; ++i) {
            if (session.datagrams[i].handle != nullptr)
                items.push_back({ Kind::Datagram, i });
        }
        const std::vector<LinkSlot*> held = session.HeldLinks();
        for (std::size_t i = 0; i < held.size(); ++i)
            items.push_back({ Kind::LinkReference, i });
        // A held link still counts as a user of the pool and the chain, even after its owner is
        // gone. The pool also waits for both datagram links, while the chain does not.
        const bool ownersGone = session.connector == nullptr && session.acceptor == nullptr && held.empty();
        const bool datagramsGone = session.datagrams[0].handle == nullptr && session.datagrams[1].handle == nullptr;
        if (ownersGone && datagramsGone && session.pool != nullptr)
            items.push_back({ Kind::Pool, 0 });
        if (ownersGone && session.chain != nullptr)
            items.push_back({ Kind::Chain, 0 });
        for (std::size_t i = 0; i < session.filters.size(); ++i) {
            // A filter may go when it is outside the chain or the chain is gone. With no owner or
            // held link left it may also go while still in the chain, which tests that order of
            // destruction.
            if (!session.filters[i].inChain || session.chain == nullptr || ownersGone)
                items.push_back({ Kind::Filter, i });
        }
        if (items.empty())
            break;

        const Item item = items[pick(items.size())];
        switch (item.kind) {
        case Kind::Connector:
            DestroyConnector(session);
            break;
        case Kind::Acceptor:
            DestroyAcceptor(session);
            break;
        case Kind::Datagram:
            DestroyDatagramLink(session, session.datagrams[item.index]);
            break;
        case Kind::LinkReference: {
            // For a link whose owner has gone this may be the last reference, so its release
            // functions can run inside this call.
            FUZZ_REQUIRE(Link::Release(held[item.index]->handle) >= 0, "Release gives the count left");
            std::lock_guard guard(session.lock);
            held[item.index]->held = false;
            break;
        }
        case Kind::Pool:
            ThreadPool::DestroyHandle(session.pool);
            session.pool = nullptr;
            break;
        case Kind::Chain:
            FilterChain::DestroyHandle(session.chain);
            session.chain = nullptr;
            break;
        case Kind::Filter:
            // Recorded before the handle is destroyed, and only for a filter whose chain still
            // exists.
            if (session.filters[item.index].inChain && session.chain != nullptr)
                session.filterDestroyedInChain = true;
            Filter::DestroyHandle(session.filters[item.index].handle);
            session.filters.erase(session.filters.begin() + static_cast<std::ptrdiff_t>(item.index));
            break;
        }
    }

    // Every link is gone now: the last reference of each was given back, on this
    // thread or on a pool thread that the pool's destruction joined.
    std::lock_guard guard(session.lock);
    // Each end has its own slot, so comparing every slot with its partner covers both directions.
    for (const auto& slot : session.slots) {
        FUZZ_REQUIRE(slot->closed, "every link was reported closed");
        if (slot->peer != nullptr)
            CheckReceivedIsSentPrefix(slot->peer, slot.get());
    }
    // Functions that were replaced or removed have been taken off the armed count, so one of those
    // running, or one being skipped, makes the totals differ.
    FUZZ_REQUIRE(session.releasesRun.load() == session.releasesArmed, "every release function ran exactly once");
}

} // namespace Halvrin::Fuzzing
