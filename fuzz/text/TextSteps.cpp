/*
 * Each step draws an operation and its arguments from the input, calls the library, and compares
 * the result and the last error code with what a small model predicts. The model is the
 * TextSession: which filters stand in the chain and under what names, which attributes were added,
 * which bindings exist. It is updated after the library's answer has been checked, so later steps
 * can rely on it. The standing link is shared by successive inputs, which is why RunTextStep may
 * be called many times but EndInput has to follow the last call and undo what the steps left
 * there.
 */
#include "text/TextSteps.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "Network/Endpoint.h"
#include "Network/Link.h"
#include "Network/LinkConfig.h"
#include "System/Diagnostics.h"
#include "support/Require.h"
#include "text/StandingPair.h"

namespace Halvrin::Fuzzing {
namespace {

namespace Acceptor = Network::Acceptor;
namespace Endpoint = Network::Endpoint;
namespace ErrorCode = Network::ErrorCode;
namespace Filter = Network::Filter;
namespace FilterChain = Network::FilterChain;
namespace Link = Network::Link;
namespace LinkConfig = Network::LinkConfig;
namespace Version = Network::IP::Version;

constexpr int maxConnects = 2;
// Counts every filter made for the session, also those removed from the chain again, since they
// stay in the list for reuse. At six, an add picks one of the existing filters instead of making
// another.
constexpr std::size_t maxFilters = 6;
constexpr std::size_t maxBindings = 3;

// Successful calls set the code too, so a later call replaces what an earlier one left. Callers
// therefore read it right after the call under test, before any other call into the library.
unsigned int LastError()
{
    return Halvrin::System::Diagnostics::GetLastError();
}

// Whether `text` is an address in the one spelling that the endpoint gives back:
// four decimal numbers up to 255 without leading zeros, between three dots.
bool IsCanonicalDottedQuad(const std::string& text)
{
    std::size_t position = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (position >= text.size() || text[position] != '.')
                return false;
            ++position;
        }
        const std::size_t start = position;
        unsigned int value = 0;
        // Takes up to four digits, one more than is allowed, so that "1234" is seen as too long
        // while the value stays at 9999 or below and cannot overflow.
        while (position < text.size() && position - start < 4 && text[position] >= '0' && text[position] <= '9')
            value = value * 10 + static_cast<unsigned int>(text[position++] - '0');
        const std::size_t digits = position - start;
        // A lone "0" passes, while "00" and "01" fail because they would be given back as "0" and
        // "1".
        if (digits == 0 || digits > 3 || value > 255 || (digits > 1 && text[start] == '0'))
            return false;
    }
    return position == text.size();
}

// The address text of an endpoint, through a buffer that always suffices.
std::string AddressOf(Network::Endpoint::_Handle* endpoint)
{
    char text[16] = {};
    FUZZ_REQUIRE_CODE(Endpoint::GetIPAddress(endpoint, text, sizeof(text)), ErrorCode::Success,
        "16 bytes always hold an endpoint's address");
    FUZZ_REQUIRE(std::memchr(text, '\0', sizeof(text)) != nullptr, "the address text is terminated");
    return text;
}

// A null text now and then, as the functions that take one allow.
const char* MaybeNull(const std::string& text, InputReader& input)
{
    // The pointer borrows from `text`, so the caller has to keep that string alive and unchanged
    // while it uses the result. Callers must also remember that a null result can go with a text
    // that is not empty.
    return input.Below(8) == 0 ? nullptr : text.c_str();
}

// Makes an endpoint from arbitrary text and reads its parts back. The exact address is predicted
// just for null, empty and canonical texts; for anything else, such as "1.2.3", the step checks
// that whatever address came out is stable when read again, parsed again and copied.
void EndpointStep(InputReader& input)
{
    const std::string text = input.Text(24);
    const char* address = MaybeNull(text, input);
    const unsigned short port = input.Short();
    const unsigned int versionValue = input.Below(4); // 3 is no version at all
    Network::Endpoint::_Handle* endpoint
        = Endpoint::CreateHandle(address, port, static_cast<Version::Type>(versionValue));
    FUZZ_REQUIRE_CODE(endpoint != nullptr, ErrorCode::Success, "an endpoint is made from any text");

    unsigned short readPort = 0;
    FUZZ_REQUIRE_CODE(
        Endpoint::GetPort(endpoint, &readPort) && readPort == port, ErrorCode::Success, "an endpoint keeps its port");
    Version::Type version = Version::IPv4;
    FUZZ_REQUIRE(Endpoint::GetVersion(endpoint, &version), "an endpoint tells its version");
    // Any other value, the out-of-range 3 included, has to read back as Unspecified. GetVersion
    // still returns true then, but the expected code is Unexpected, so no other library call may
    // come between it and these checks.
    if (versionValue == Version::IPv4 || versionValue == Version::IPv6)
        FUZZ_REQUIRE_CODE(
            version == static_cast<Version::Type>(versionValue), ErrorCode::Success, "an endpoint keeps its version");
    else
        FUZZ_REQUIRE_CODE(version == Version::Unspecified, ErrorCode::Unexpected, "an endpoint without a family");

    const std::string full = AddressOf(endpoint);
    if (address == nullptr || text.empty())
        FUZZ_REQUIRE(full == "0.0.0.0", "no text is the any address");
    if (IsCanonicalDottedQuad(text) && address != nullptr)
        FUZZ_REQUIRE(full == text, "a dotted-decimal address reads back as it was given");

    // A buffer of exactly the size the call is told, so that a write past it is seen.
    const unsigned int size = input.Below(20);
    std::vector<char> buffer(size, 'x');
    const bool copied = Endpoint::GetIPAddress(endpoint, size == 0 ? nullptr : buffer.data(), size);
    const unsigned int code = LastError();
    if (size == 0)
        FUZZ_REQUIRE(!copied && code == ErrorCode::InvalidArgument, "an empty buffer is refused");
    else if (full.size() < size)
        FUZZ_REQUIRE(copied && code == ErrorCode::Success && full == buffer.data(), "an address that fits is copied");
    else
        FUZZ_REQUIRE(!copied && code == ErrorCode::Failed && buffer[0] == '\0', "a short buffer gets an empty text");

    // The text given back names the same address, and a copy holds all of it.
    Network::Endpoint::_Handle* again = Endpoint::CreateHandle(full.c_str(), port, Version::IPv4);
    // The copy is compared in address, port and version, the reparsed endpoint in its address
    // alone, because that one is made as IPv4 whatever version was drawn. All three handles are
    // destroyed separately.
    Network::Endpoint::_Handle* copy = Endpoint::CreateHandle(endpoint);
    FUZZ_REQUIRE(again != nullptr && copy != nullptr, "endpoints can be made");
    FUZZ_REQUIRE(AddressOf(again) == full && AddressOf(copy) == full, "an address text reads back the same");
    Version::Type copyVersion = Version::IPv4;
    Endpoint::GetVersion(copy, &copyVersion);
    FUZZ_REQUIRE(Endpoint::GetPort(copy, &readPort) && readPort == port && copyVersion == version,
        "a copy holds its source's port and version");
    Endpoint::DestroyHandle(again);
    Endpoint::DestroyHandle(copy);
    Endpoint::DestroyHandle(endpoint);
}

// Reads or writes one option of the standing link. Values set here outlast the input, so no model
// of them is kept, and a read-back is compared just with the value that the same step has set.
void ConfigStep(InputReader& input)
{
    // The four keys of the interface, then the dead-peer keys of the extension, whose
    // values the system may refuse (a keep-alive idle time of 0 seconds, say).
    static const char* const keys[] = { "SendBufferSize", "RecvBufferSize", "KeepAlive", "TcpNoDelay", "KeepAliveIdle",
        "KeepAliveInterval", "KeepAliveCount", "UserTimeout" };
    constexpr unsigned int keyCount = sizeof(keys) / sizeof(keys[0]);
    Network::LinkConfig::_Handle* config = Link::GetConfig(StandingPair::Get().Link());
    FUZZ_REQUIRE(config != nullptr, "the standing link has its configuration");
    // With eight keys the pick runs from 0 to 15: 0 to 7 name a known key, 8 gives a null key, and
    // 9 to 15 take the key from the input.
    const unsigned int pick = input.Below(2 * keyCount);
    const std::string text = pick < keyCount ? keys[pick] : input.Text(20);
    const char* key = pick == keyCount ? nullptr : text.c_str();
    // Looks the text up instead of trusting the pick, because a text drawn from the input may
    // happen to spell a known key. For an unknown key the index is 8, one past the last, so it
    // counts only together with `isKnown`.
    const auto known = std::find(std::begin(keys), std::end(keys), text);
    const bool isKnown = known != std::end(keys);
    const auto index = known - std::begin(keys);
    const bool isSwitch = isKnown && (index == 2 || index == 3); // KeepAlive, TcpNoDelay
    const bool mayRefuseValue = isKnown && index >= 4;
    // The upper half of the range turns negative in the cast, so negative option values are tried
    // as well; 0xFFFFFFFE becomes -2.
    const int value = static_cast<int>(input.Below(0xFFFFFFFFu));
    const unsigned int form = input.Below(4);
    // Starting values that a failed read must leave as they are, which is checked below for
    // unknown keys.
    int intValue = -7;
    bool boolValue = false;
    bool result = false;
    switch (form) {
    case 0:
        result = LinkConfig::SetValue(config, key, value);
        break;
    case 1:
        result = LinkConfig::SetValue(config, key, (value & 1) != 0);
        break;
    case 2:
        result = LinkConfig::GetValue(config, key, &intValue);
        break;
    default:
        result = LinkConfig::GetValue(config, key, &boolValue);
        break;
    }
    const unsigned int code = LastError();
    if (key == nullptr) {
        FUZZ_REQUIRE(!result && code == ErrorCode::InvalidArgument, "a null key is refused");
        return;
    }
    if (!isKnown) {
        FUZZ_REQUIRE(!result && code == ErrorCode::NotFound, "a key that is not known is not found");
        FUZZ_REQUIRE(intValue == -7 && !boolValue, "a failed read leaves the value alone");
        return;
    }
    // Refusal is accepted just for setting one of the last four keys. Reading them, and reading or
    // setting the first four, has to succeed.
    if (mayRefuseValue && form < 2 && !result) {
        FUZZ_REQUIRE(code == ErrorCode::SocketOptionFailed, "a value the system refuses fails as the socket's");
        return;
    }
    FUZZ_REQUIRE(result && code == ErrorCode::Success, "an open link's socket takes and tells every known option");
    // Buffer sizes are not compared, since a system may adjust what was asked for; Linux, for one,
    // doubles it. For a switch the form decides what is expected: a value of 2 turns it on as an
    // integer, but off as a bool, where the lowest bit counts.
    if (isSwitch && form < 2) {
        bool now = false;
        FUZZ_REQUIRE(LinkConfig::GetValue(config, key, &now), "a switch reads back");
        FUZZ_REQUIRE(now == (form == 0 ? value != 0 : (value & 1) != 0), "a switch reads back as it was set");
    }
}

// Picking a name already in use makes duplicates, finds and removals likely to hit something. An
// empty list falls through to new text, which also keeps Below from being asked for a range of
// zero. New text can still equal an existing name, so callers work out for themselves whether it
// is present.
std::string ExistingOrNew(const std::vector<std::string>& names, InputReader& input, std::size_t maxLength)
{
    if (input.Flag() && !names.empty())
        return names[input.Below(static_cast<unsigned int>(names.size()))];
    return input.Text(maxLength);
}

// Adds, finds or removes a filter in the session's one chain, which the first such step makes and
// EndInput destroys.
void ChainStep(TextSession& session, InputReader& input)
{
    if (session.chain == nullptr) {
        session.chain = FilterChain::CreateHandle();
        FUZZ_REQUIRE(session.chain != nullptr, "a chain can be made");
    }
    std::vector<std::string> names;
    for (const auto& filter : session.filters) {
        if (filter.inChain)
            names.push_back(filter.name);
    }
    const unsigned int operation = input.Below(3);
    const std::string name = ExistingOrNew(names, input, 16);
    const char* given = MaybeNull(name, input);
    const auto standing = std::find_if(session.filters.begin(), session.filters.end(),
        [&](const TextSession::NamedFilter& filter) { return filter.inChain && filter.name == name; });
    // The search goes by `name` even when a null is passed, so a match alone is not enough.
    // `standing` may be dereferenced only when this is true.
    const bool present = given != nullptr && standing != session.filters.end();

    if (operation == 0) {
        TextSession::NamedFilter* filter = nullptr;
        // Reusing a filter is what tries adding one that already stands in the chain. The empty
        // check matters when the flag asks for reuse before any filter exists.
        if (input.Flag() || session.filters.size() >= maxFilters) {
            if (session.filters.empty())
                return;
            filter = &session.filters[input.Below(static_cast<unsigned int>(session.filters.size()))];
        } else {
            Network::Filter::_Handle* handle = Filter::CreateHandle();
            FUZZ_REQUIRE(handle != nullptr, "a filter can be made");
            // Growing the vector can invalidate `standing` and earlier pointers into it. That is
            // why `present` was settled before, and why the new filter's address is taken after
            // the push.
            session.filters.push_back({ handle, std::string(), false });
            filter = &session.filters.back();
        }
        const bool added = FilterChain::Add(session.chain, given, filter->handle);
        const unsigned int code = LastError();
        if (given == nullptr) {
            FUZZ_REQUIRE(!added && code == ErrorCode::InvalidArgument, "a null name is refused");
            return;
        }
        // Two different conflicts give AlreadyExists: the name is taken, or this filter is already
        // in the chain, even under another name. Adding filter A as "b" while it stands as "a" has
        // to fail although "b" is free.
        FUZZ_REQUIRE(
            added == !(present || filter->inChain) && code == (added ? ErrorCode::Success : ErrorCode::AlreadyExists),
            "a filter joins under a free name when it stands in no chain");
        if (added) {
            filter->inChain = true;
            filter->name = name;
        }
        return;
    }
    if (operation == 1) {
        Network::Filter::_Handle* found = FilterChain::Find(session.chain, given);
        const unsigned int code = LastError();
        if (given == nullptr)
            FUZZ_REQUIRE(found == nullptr && code == ErrorCode::InvalidArgument, "a null name is refused");
        else if (present)
            FUZZ_REQUIRE(found == standing->handle && code == ErrorCode::Success, "a filter is found under its name");
        else
            FUZZ_REQUIRE(found == nullptr && code == ErrorCode::NotFound, "a name not in the chain is not found");
        return;
    }
    const bool removed = FilterChain::Remove(session.chain, given);
    const unsigned int code = LastError();
    if (given == nullptr) {
        FUZZ_REQUIRE(!removed && code == ErrorCode::InvalidArgument, "a null name is refused");
        return;
    }
    FUZZ_REQUIRE(removed == present && code == (present ? ErrorCode::Success : ErrorCode::NotFound),
        "a filter is removed exactly when its name is in the chain");
    // The filter leaves the chain but its handle stays in the session, so a later step can add it
    // again under a new name, and EndInput still destroys it.
    if (removed) {
        FUZZ_REQUIRE(Filter::GetPrev(standing->handle) == nullptr && Filter::GetNext(standing->handle) == nullptr,
            "a removed filter has no neighbours");
        standing->inChain = false;
    }
}

// Adds, finds or removes an attribute on the standing link. As that link outlives the input, every
// successful add must be recorded in the session, or EndInput would not know to remove it.
void AttributeStep(TextSession& session, InputReader& input)
{
    Network::Link::_Handle* link = StandingPair::Get().Link();
    std::vector<std::string> names;
    for (const auto& [name, value] : session.attributes)
        names.push_back(name);
    const unsigned int operation = input.Below(3);
    const std::string name = ExistingOrNew(names, input, 12);
    const char* given = MaybeNull(name, input);
    const auto entry = session.attributes.find(name);
    const bool present = given != nullptr && entry != session.attributes.end();
    bool result = false;
    // Marks `found` with the session's own address, a value that a failed find must leave in
    // place.
    void* untouched = &session;
    void* found = untouched;
    // A small number dressed as a pointer, which is compared but not dereferenced here. Adding 1
    // keeps it from being null.
    void* value = reinterpret_cast<void*>(static_cast<std::uintptr_t>(1 + input.Byte()));
    switch (operation) {
    case 0:
        result = Link::AddAttribute(link, given, value);
        break;
    case 1:
        result = Link::FindAttribute(link, given, &found);
        break;
    default:
        result = Link::RemoveAttribute(link, given);
        break;
    }
    const unsigned int code = LastError();
    if (given == nullptr) {
        FUZZ_REQUIRE(!result && code == ErrorCode::InvalidArgument && found == untouched, "a null name is refused");
        return;
    }
    if (operation == 0) {
        FUZZ_REQUIRE(result == !present && code == (present ? ErrorCode::AlreadyExists : ErrorCode::Success),
            "an attribute is added exactly when its name is new");
        // A refused duplicate leaves the model at the old value, so a later find would expose an
        // add that reported AlreadyExists but overwrote the attribute anyway.
        if (result)
            session.attributes[name] = value;
    } else if (operation == 1) {
        FUZZ_REQUIRE(result == present && code == (present ? ErrorCode::Success : ErrorCode::NotFound),
            "an attribute is found exactly when it is present");
        FUZZ_REQUIRE(found == (present ? entry->second : untouched), "FindAttribute gives the value stored");
    } else {
        FUZZ_REQUIRE(result == present && code == (present ? ErrorCode::Success : ErrorCode::NotFound),
            "an attribute is removed exactly when it is present");
        // Erasing through the iterator is valid because the check above has tied success to the
        // name being present.
        if (result)
            session.attributes.erase(entry);
    }
}

// Gives the session's acceptor callbacks that do nothing; the binding steps start and stop it
// without connecting to it themselves.
void NoLink(Network::Acceptor::_Handle*, Network::Link::_Handle*, void*) { }

void BindingStep(TextSession& session, InputReader& input)
{
    // The acceptor is made once per session and runs on the standing pair's pool, which stays
    // alive after EndInput has destroyed the acceptor.
    if (session.acceptor == nullptr) {
        session.acceptor = Acceptor::CreateHandle(StandingPair::Get().Pool(), nullptr);
        FUZZ_REQUIRE(session.acceptor != nullptr, "an acceptor can be made");
        Acceptor::SetOnAccepted(session.acceptor, NoLink, nullptr);
        Acceptor::SetOnReceived(session.acceptor, NoLink, nullptr);
        Acceptor::SetOnClosed(session.acceptor, NoLink, nullptr);
    }
    std::vector<std::string> names;
    for (const auto& [address, port] : session.bindings)
        names.push_back(address);
    const unsigned int operation = input.Below(5);
    const std::string text = ExistingOrNew(names, input, 24);
    const char* address = MaybeNull(text, input);
    // A null or empty address stands for the any address, spelt as such.
    const std::string key = address == nullptr || text.empty() ? "0.0.0.0" : text;
    // Port 0 is made frequent because a single binding with a fixed port keeps the start operation
    // below from running.
    const unsigned short port = input.Flag() ? 0 : input.Short();
    const bool present = session.bindings.count({ key, port }) != 0;
    switch (operation) {
    case 0: {
        if (session.bindings.size() >= maxBindings)
            return;
        // The last argument is not part of the model's key: the same address and port count as a
        // duplicate whatever flag goes with them.
        const bool added = Acceptor::AddBinding(session.acceptor, address, port, input.Flag());
        FUZZ_REQUIRE(added == !present && LastError() == (present ? ErrorCode::AlreadyExists : ErrorCode::Success),
            "a binding is added exactly when its address and port are new");
        if (added)
            session.bindings.insert({ key, port });
        break;
    }
    case 1: {
        const bool removed = Acceptor::RemoveBinding(session.acceptor, address, port);
        FUZZ_REQUIRE(removed == present && LastError() == (present ? ErrorCode::Success : ErrorCode::NotFound),
            "a binding is removed exactly when it is there");
        // Erasing a pair that is not in the set does nothing, so this needs no test of `removed`.
        session.bindings.erase({ key, port });
        break;
    }
    case 2:
        FUZZ_REQUIRE_CODE(Acceptor::ClearBindings(session.acceptor), ErrorCode::Success, "bindings can be cleared");
        session.bindings.clear();
        break;
    case 3: {
        // Only on ports the system picks: a fuzzer takes no fixed port from anyone.
        const bool systemPorts = std::all_of(
            session.bindings.begin(), session.bindings.end(), [](const auto& binding) { return binding.second == 0; });
        if (!systemPorts)
            return;
        const bool started = Acceptor::Start(session.acceptor);
        const unsigned int code = LastError();
        // A failed bind is a legitimate outcome, since the address texts are arbitrary and may
        // name an address that this machine does not have.
        if (session.bindings.empty())
            FUZZ_REQUIRE(!started && code == ErrorCode::NoBinding, "an acceptor without bindings does not start");
        else
            FUZZ_REQUIRE(started ? code == ErrorCode::Success : code == ErrorCode::BindFailed,
                "an acceptor starts, or says that a binding failed");
        break;
    }
    default:
        // Can be drawn before any start or twice in a row, and success is expected then too.
        FUZZ_REQUIRE_CODE(Acceptor::Stop(session.acceptor), ErrorCode::Success, "Stop always succeeds");
        break;
    }
}

void ConnectStep(TextSession& session, InputReader& input)
{
    if (session.connects >= maxConnects)
        return;
    const std::string text = input.Text(24);
    const char* host = MaybeNull(text, input);
    // The connector reads the host as an endpoint does; only hosts on this machine
    // are tried, and those that name 127.0.0.1 reach the standing acceptor.
    Network::Endpoint::_Handle* endpoint = Endpoint::CreateHandle(host, 0, Version::IPv4);
    const std::string address = AddressOf(endpoint);
    Endpoint::DestroyHandle(endpoint);
    if (address.rfind("127.", 0) != 0 && address != "0.0.0.0")
        return;
    // Counted before the attempt, so failed connects use up the limit as well. The limit matters
    // because each success waits for the link to be reported closed.
    ++session.connects;
    const bool reachesAcceptor = address == "127.0.0.1" || address == "0.0.0.0";
    // Passes the original host instead of the parsed address, so that the connector's own reading
    // of the text is put to the test.
    const bool connected = StandingPair::Get().ConnectAndClose(host, reachesAcceptor);
    FUZZ_REQUIRE(connected || !reachesAcceptor, "a connect to a listening acceptor succeeds");
}

} // namespace

// Runs one step. The endpoint and configuration steps get no session because they leave nothing
// that EndInput has to take down.
void RunTextStep(TextSession& session, InputReader& input)
{
    switch (input.Below(6)) {
    case 0:
        EndpointStep(input);
        break;
    case 1:
        ConfigStep(input);
        break;
    case 2:
        ChainStep(session, input);
        break;
    case 3:
        AttributeStep(session, input);
        break;
    case 4:
        BindingStep(session, input);
        break;
    default:
        ConnectStep(session, input);
        break;
    }
}

void EndInput(TextSession& session)
{
    // The acceptor and the chain are still null here when no step of the input made them.
    Acceptor::DestroyHandle(session.acceptor);
    // The chain goes before its filters, so that no filter is destroyed while the chain still
    // holds it.
    FilterChain::DestroyHandle(session.chain);
    for (const auto& filter : session.filters)
        Filter::DestroyHandle(filter.handle);
    // An attribute left on the standing link would make a later input's add of that name fail with
    // AlreadyExists, against its empty model. The check also confirms that the model and the link
    // still agree at the end.
    for (const auto& [name, value] : session.attributes)
        FUZZ_REQUIRE(Link::RemoveAttribute(StandingPair::Get().Link(), name.c_str()), "an attribute added is removed");
    // Drops the destroyed handles and sets the connect count back to zero, so the same session
    // object can serve again.
    session = TextSession();
}

} // namespace Halvrin::Fuzzing
