/*
 * Drives the session's two datagram links with calls picked by the input and holds the answers
 * against a small model in each DatagramEnd: started, port, receiving and the datagrams expected.
 * RunDatagramStep picks the end and the step, and a step updates the model once the library has
 * answered. SendStep makes its entry in `expected` beforehand, because DatagramReceived takes it
 * out from the link's callback, under the session's lock. Stopping or destroying a link resets its
 * model, so that a later start begins from nothing.
 */
#include "interface/DatagramSteps.h"

#include <cstring>
#include <string>

#include "Network/DatagramLink.h"
#include "Network/DatagramLinkExtensions.h"
#include "Network/Endpoint.h"
#include "System/Diagnostics.h"
#include "System/SmartHeap.h"
#include "support/FreePort.h"
#include "support/Require.h"

namespace Halvrin::Fuzzing {
namespace {

namespace DatagramLink = Network::DatagramLink;
namespace ErrorCode = Network::ErrorCode;
namespace SmartHeap = Halvrin::System::SmartHeap;

// The largest datagram that IPv4 carries; a larger one fails at once.
constexpr unsigned int maxDatagram = 65507;

unsigned int LastError()
{
    return Halvrin::System::Diagnostics::GetLastError();
}

// Datagrams in flight to a link are lost with its socket.
void Forget(Session& session, DatagramEnd& end)
{
    std::lock_guard guard(session.lock);
    end.expected.clear();
}

// Makes the link on first use, and again after a destroy step has set the handle back to null. The
// address of `end` goes to the callback as its user data, so `end` must stay where it is for as
// long as the link lives.
void EnsureLink(Session& session, DatagramEnd& end)
{
    if (end.handle != nullptr)
        return;
    end.handle = DatagramLink::CreateHandle(session.pool);
    FUZZ_REQUIRE_CODE(end.handle != nullptr, ErrorCode::Success, "a datagram link can be made");
    FUZZ_REQUIRE(DatagramLink::SetOnReceived(end.handle, DatagramReceived, &end), "a callback can be registered");
    FUZZ_REQUIRE_CODE(DatagramLink::GetConfig(end.handle) == nullptr, ErrorCode::NotSupported,
        "a datagram link has no configuration");
}

void StartStep(Session& session, DatagramEnd& end, InputReader& input)
{
    EnsureLink(session, end);
    // Left unbound until the first send, bound at once to a port the system picks, or
    // on a fixed port (which only a probe can name before anything is bound to it).
    enum class How { Unbound, AnyPort, Fixed };
    const How how = static_cast<How>(input.Below(3));
    // A second start must be refused with AlreadyStarted; Unbound and Fixed both come down to
    // Start with port 0 here. The model is left as it was.
    if (end.started) {
        FUZZ_REQUIRE_CODE(
            how == How::AnyPort ? !DatagramLink::StartOnAnyPort(end.handle) : !DatagramLink::Start(end.handle, 0),
            ErrorCode::AlreadyStarted, "a link starts once");
        return;
    }
    if (how == How::AnyPort) {
        FUZZ_REQUIRE_CODE(DatagramLink::StartOnAnyPort(end.handle), ErrorCode::Success, "a link starts on any port");
        end.port = DatagramLink::GetLocalPort(end.handle);
        FUZZ_REQUIRE_CODE(end.port != 0, ErrorCode::Success, "a link started on any port tells its port");
        end.started = true;
        end.receiving = false;
        return;
    }
    // A probed port was free only when it was looked up, so another program may take it before
    // Start binds it; each attempt asks for a new one. With Unbound the port is 0, and the first
    // failure already trips the check at the end of the loop.
    for (int attempt = 0; attempt < 20; ++attempt) {
        const unsigned short port = how == How::Unbound ? 0 : FreeLoopbackPort();
        if (DatagramLink::Start(end.handle, port)) {
            FUZZ_REQUIRE(LastError() == ErrorCode::Success, "a started link reports success");
            FUZZ_REQUIRE_CODE(DatagramLink::GetLocalPort(end.handle) == port,
                port == 0 ? ErrorCode::NotFound : ErrorCode::Success,
                "a link tells the port it was started on, and none before its first send");
            end.started = true;
            end.receiving = false;
            // For an unbound link this stays 0 even after a send has given it a real port, so
            // SendStep does not pick it as a target that can be reached.
            end.port = port;
            return;
        }
        FUZZ_REQUIRE(LastError() == ErrorCode::BindFailed && port != 0, "only a taken port keeps a link from starting");
    }
    FUZZ_REQUIRE(false, "a datagram link finds a free port");
}

void StopStep(Session& session, DatagramEnd& end)
{
    if (end.handle == nullptr)
        return;
    const bool stopped = DatagramLink::Stop(end.handle);
    FUZZ_REQUIRE_CODE(stopped == end.started, end.started ? ErrorCode::Success : ErrorCode::NotStarted,
        "a started link stops, a stopped one says so");
    end.started = end.receiving = false;
    end.port = 0;
    // Cleared after Stop and not before: a datagram arriving in between would find its entry gone
    // and fail the check in DatagramReceived that each one arrives once.
    Forget(session, end);
}

void RecvStep(DatagramEnd& end, InputReader& input)
{
    if (end.handle == nullptr)
        return;
    // One choice in four asks for 0 bytes, which must be refused as an invalid argument even on a
    // stopped link; the others ask for 1 to 65536.
    const unsigned int size = input.Below(4) == 0 ? 0 : 1 + input.Below(65536);
    const bool posted = DatagramLink::Recv(end.handle, size);
    const unsigned int code = LastError();
    if (size == 0)
        FUZZ_REQUIRE(!posted && code == ErrorCode::InvalidArgument, "a receive of nothing is refused");
    else if (!end.started)
        FUZZ_REQUIRE(!posted && code == ErrorCode::NotStarted, "a stopped link posts no receive");
    else
        FUZZ_REQUIRE(posted && code == ErrorCode::Success, "a started link posts a receive");
    // Once set, this holds until the link is stopped or destroyed, because DatagramReceived posts
    // a new receive after each arrival.
    end.receiving = end.receiving || posted;
}

void SendStep(Session& session, DatagramEnd& from, DatagramEnd& to, InputReader& input)
{
    if (from.handle == nullptr)
        return;
    const unsigned int form = input.Below(3);
    // Mostly 1 to 2048 bytes; one choice in eight reaches up to 65571, so that sizes from 65508 on
    // try the refusal of a datagram over the limit.
    const unsigned int size = input.Below(8) == 0 ? 1 + input.Below(maxDatagram + 64) : 1 + input.Below(2048);
    // To the other link, or to a port where nothing listens (which only a probe can name).
    const bool toLink = input.Below(4) != 0 && to.started && to.port != 0;
    const unsigned short port = toLink ? to.port : FreeLoopbackPort();
    const std::uint32_t sequence = ++session.datagramSequence;
    std::string bytes(size, '\0');
    // A datagram of 1 to 3 bytes has room for only part of the number, so it gets no entry in
    // `expected`; DatagramReceived counts it in `unnamed`.
    std::memcpy(bytes.data(), &sequence, std::min<std::size_t>(size, sizeof(sequence)));
    for (std::size_t offset = sizeof(sequence); offset < size; ++offset)
        bytes[offset] = DatagramByte(sequence, offset);

    const bool expected = toLink && from.started && size <= maxDatagram;
    int unnamedBefore = 0;
    {
        // Expected before it is sent: it may arrive before Send returns.
        std::lock_guard guard(session.lock);
        // Read before the send, so that an arrival during Send already counts as an increase for
        // the wait at the end.
        unnamedBefore = to.unnamed;
        if (expected && size >= sizeof(sequence))
            to.expected[sequence] = size;
    }
    Network::Endpoint::_Handle* endpoint
        = Network::Endpoint::CreateHandle("127.0.0.1", port, Network::IP::Version::IPv4);
    FUZZ_REQUIRE(endpoint != nullptr, "an endpoint can be made");
    bool sent = false;
    if (form == 0) {
        sent = DatagramLink::Send(from.handle, endpoint, bytes.data(), size);
    } else {
        // Form 2 allocates 16 bytes more than it sends. If the whole block went out, a datagram of
        // 100 bytes could arrive as 116, more than its entry in `expected` allows.
        SmartHeap::_Block* block = SmartHeap::Alloc(size + (form == 2 ? 16 : 0));
        FUZZ_REQUIRE(block != nullptr, "a block can be had");
        std::memcpy(block, bytes.data(), size);
        sent = form == 1 ? DatagramLink::Send(from.handle, endpoint, block)
                         : DatagramLink::Send(from.handle, endpoint, block, size);
        SmartHeap::Free(block);
    }
    const unsigned int code = LastError();
    Network::Endpoint::DestroyHandle(endpoint);

    // The order of the cases matters: a stopped link must answer NotStarted even when the datagram
    // is also too large.
    if (!from.started) {
        FUZZ_REQUIRE(!sent && code == ErrorCode::NotStarted, "a stopped link sends nothing");
    } else if (size > maxDatagram) {
        FUZZ_REQUIRE(!sent && code == ErrorCode::Failed, "a datagram too large fails at once");
    } else {
        FUZZ_REQUIRE(sent && code == ErrorCode::Success, "a datagram to this machine is sent");
    }
    if (!expected || !to.receiving)
        return;
    // The wait ends when the entry is gone or `unnamed` has grown. The second case is needed for a
    // small receive: 100 bytes sent to a posted receive of 2 arrive as 2, the number is lost and
    // the entry stays. A datagram sent with fewer than 4 bytes is not waited for, as the condition
    // holds at once.
    session.WaitFor(
        [&] { return size < sizeof(sequence) || to.expected.count(sequence) == 0 || to.unnamed > unnamedBefore; },
        "a datagram sent to a link that receives arrives");
}

} // namespace

void DestroyDatagramLink(Session& session, DatagramEnd& end)
{
    if (end.handle == nullptr)
        return;
    // The handle is set to null only after DestroyHandle returns, since a callback still running
    // compares it with the link it was called for.
    DatagramLink::DestroyHandle(end.handle);
    end.handle = nullptr;
    end.started = end.receiving = false;
    end.port = 0;
    Forget(session, end);
}

void RunDatagramStep(Session& session, InputReader& input)
{
    const unsigned int which = input.Below(2);
    DatagramEnd& end = session.datagrams[which];
    // With the flag set, the link sends to itself.
    DatagramEnd& other = session.datagrams[input.Flag() ? which : 1 - which];
    // Values 3 and 4 both send, which gives sending twice the weight of each other step.
    switch (input.Below(6)) {
    case 0:
        StartStep(session, end, input);
        break;
    case 1:
        StopStep(session, end);
        break;
    case 2:
        RecvStep(end, input);
        break;
    case 3:
    case 4:
        SendStep(session, end, other, input);
        break;
    default:
        DestroyDatagramLink(session, end);
        break;
    }
}

} // namespace Halvrin::Fuzzing
