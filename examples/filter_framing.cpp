// A framing filter: it turns a TCP link's byte stream into messages.
//
// TCP keeps the bytes in order but not the boundaries of the sends that made them: one
// receive may end in the middle of a message, or carry several. With this filter in a
// chain, every Link::Send of the program becomes one message on the wire, prefixed with
// its length (4 bytes, most significant first), and the receiving side hands each whole
// message to the program as a delivery of its own: the received callback finds exactly
// one message in the read stream, whatever way the network cut the bytes.
//
// The filter keeps one receive posted on each of its links, from the opened event to
// the close, so the program never calls Link::Recv: it reads messages. The bytes of a
// message not yet complete wait in the link's own reassembly buffer, an attribute of the
// link that goes with it when the link is destroyed. A peer that announces a message
// larger than MaxMessageSize is not followed into an allocation of that size: the link
// is closed.
//
// The program sets up an echo server and a client on loopback, both with the filter,
// sends messages from 1 byte to a few hundred kilobytes back to back, and checks that
// each one comes back whole, in order and on its own.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "ExampleSupport.h"
#include "Network/Acceptor.h"
#include "Network/Connector.h"
#include "Network/Filter.h"
#include "Network/FilterChain.h"
#include "Network/Link.h"
#include "System/Diagnostics.h"
#include "System/SmartHeap.h"
#include "System/Stream.h"
#include "System/ThreadPool.h"

namespace Network = Halvrin::Network;
namespace SmartHeap = Halvrin::System::SmartHeap;
namespace Stream = Halvrin::System::Stream;
namespace ThreadPool = Halvrin::System::Threading::ThreadPool;
using Block = SmartHeap::_Block;

namespace {

// ---------------------------------------------------------------------------------------
// The framing filter

constexpr unsigned int HeaderSize = 4;
constexpr std::uint32_t MaxMessageSize = 16u << 20;
constexpr unsigned int ReceiveSize = 16 * 1024;
constexpr const char* ReassemblyAttribute = "Framing.Reassembly";

// What one filter did, over all its links; the hooks of different links run at once.
struct FramingCounters {
    std::atomic<unsigned long long> messagesFramed { 0 };
    std::atomic<unsigned long long> receives { 0 };
    std::atomic<unsigned long long> receivesEndingInsideAMessage { 0 };
    std::atomic<unsigned long long> messagesDelivered { 0 };
};

// The bytes of one link received but not yet handed on: a message still incomplete, or
// its header. Only the link's hooks touch it, and they run one at a time with the link's
// lock held.
struct Reassembly {
    std::vector<unsigned char> pending;
};

void FreeReassembly(Network::Link::_Handle*, void* state)
{
    delete static_cast<Reassembly*>(state);
}

Reassembly* ReassemblyOf(Network::Link::_Handle* link)
{
    void* state = nullptr;
    return Network::Link::FindAttribute(link, ReassemblyAttribute, &state) ? static_cast<Reassembly*>(state) : nullptr;
}

std::uint32_t ReadLength(const unsigned char* header)
{
    return std::uint32_t { header[0] } << 24 | std::uint32_t { header[1] } << 16 | std::uint32_t { header[2] } << 8
        | std::uint32_t { header[3] };
}

// Asks for the next bytes. A link that is closing answers NotStarted, which is fine; any
// other refusal would leave the link silent for good, so it is closed instead.
void ReceiveMore(Network::Link::_Handle* link)
{
    if (!Network::Link::Recv(link, ReceiveSize)
        && Halvrin::System::Diagnostics::GetLastError() != Network::ErrorCode::NotStarted)
        Network::Link::Close(link);
}

void FramingOpened(Network::Filter::_Handle* next, Network::Link::_Handle* link, void*)
{
    auto* state = new Reassembly;
    // The release function is handed its user data, not the value: both name the
    // same record.
    const Network::Link::ReleaseFunction release = &FreeReassembly;
    if (!Network::Link::AddAttribute(link, ReassemblyAttribute, state, release, state)) {
        // Without its buffer the link cannot be read as messages: the program never
        // hears of it, and it goes away.
        delete state;
        Network::Link::Close(link);
        return;
    }
    // Posted before the program hears of the link; its data cannot be handed on
    // before this event is over, since this hook holds the link's lock.
    ReceiveMore(link);
    Network::Filter::DoOnLinkOpened(next, link);
}

// The program's block goes out untouched behind a header block of its own: the two
// pass the rest of the line back to back, since the link lets one send at a time
// through its chain.
void FramingSend(
    Network::Filter::_Handle* prev, Network::Link::_Handle* link, Block* block, unsigned int size, void* counters)
{
    Block* header = SmartHeap::Alloc(HeaderSize);
    if (header == nullptr) {
        // The message cannot go out framed, and dropping it alone would let the
        // program believe it was sent: the link closes, which the program is told.
        SmartHeap::Free(block);
        Network::Link::Close(link);
        return;
    }
    auto* bytes = reinterpret_cast<unsigned char*>(header);
    bytes[0] = static_cast<unsigned char>(size >> 24);
    bytes[1] = static_cast<unsigned char>(size >> 16);
    bytes[2] = static_cast<unsigned char>(size >> 8);
    bytes[3] = static_cast<unsigned char>(size);
    static_cast<FramingCounters*>(counters)->messagesFramed.fetch_add(1, std::memory_order_relaxed);
    Network::Filter::DoOnSend(prev, link, header, HeaderSize);
    Network::Filter::DoOnSend(prev, link, block, size);
}

void FramingReceived(
    Network::Filter::_Handle* next, Network::Link::_Handle* link, Block* block, unsigned int size, void* data)
{
    auto* counters = static_cast<FramingCounters*>(data);
    Reassembly* state = ReassemblyOf(link);
    if (state == nullptr) {
        // The opened event never passed this filter (one before it stopped it), so
        // there is nothing to frame for; the data goes no further.
        SmartHeap::Free(block);
        return;
    }
    counters->receives.fetch_add(1, std::memory_order_relaxed);

    // The received block is copied into the buffer and given back at once: each
    // message goes on in a block of its own, which must start with its first byte.
    std::vector<unsigned char>& pending = state->pending;
    const auto* received = reinterpret_cast<const unsigned char*>(block);
    pending.insert(pending.end(), received, received + size);
    SmartHeap::Free(block);

    std::size_t start = 0;
    while (pending.size() - start >= HeaderSize) {
        const std::uint32_t length = ReadLength(pending.data() + start);
        if (length > MaxMessageSize) {
            std::printf("a peer announced a message of %u bytes; its link is closed\n", length);
            pending.clear();
            Network::Link::Close(link);
            return;
        }
        if (pending.size() - start - HeaderSize < length)
            break;
        start += HeaderSize;
        // An empty message has nothing for the read stream to show; Link::Send
        // never makes one.
        if (length > 0) {
            Block* message = SmartHeap::Alloc(length);
            if (message == nullptr) {
                pending.clear();
                Network::Link::Close(link);
                return;
            }
            std::memcpy(message, pending.data() + start, length);
            counters->messagesDelivered.fetch_add(1, std::memory_order_relaxed);
            Network::Filter::DoOnReceived(next, link, message, length);
        }
        start += length;
    }
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(start));
    if (!pending.empty())
        counters->receivesEndingInsideAMessage.fetch_add(1, std::memory_order_relaxed);
    ReceiveMore(link);
}

// The buffer stays with the link until the link is destroyed; the closed event itself
// only has to go on, or the link would never finish closing.
void FramingClosed(Network::Filter::_Handle* prev, Network::Link::_Handle* link, void*)
{
    Network::Filter::DoOnLinkClosed(prev, link);
}

Network::Filter::_Handle* CreateFramingFilter(FramingCounters& counters)
{
    Network::Filter::_Handle* filter = Network::Filter::CreateHandle();
    if (filter == nullptr)
        return nullptr;
    Network::Filter::SetOnLinkOpened(filter, &FramingOpened, &counters);
    Network::Filter::SetOnLinkClosed(filter, &FramingClosed, &counters);
    Network::Filter::SetOnSend(filter, &FramingSend, &counters);
    Network::Filter::SetOnReceived(filter, &FramingReceived, &counters);
    return filter;
}

// ---------------------------------------------------------------------------------------
// The program: an echo server and a client, each with a chain holding a framing filter

constexpr unsigned int MessageSizes[]
    = { 1, 2, 3, 4, 5, 64, 1000, 4095, 4096, 4097, 16383, 16384, 16385, 65536, 100000, 300000 };
constexpr unsigned int MessageCount = 160;

std::vector<unsigned char> MessageNumber(unsigned int index)
{
    const unsigned int size = MessageSizes[index % (sizeof(MessageSizes) / sizeof(MessageSizes[0]))];
    std::vector<unsigned char> message(size);
    for (unsigned int i = 0; i < size; ++i)
        message[i] = static_cast<unsigned char>(index * 31 + i * 7 + i / 256);
    return message;
}

std::vector<unsigned char> TakeReadStream(Network::Link::_Handle* link)
{
    std::vector<unsigned char> bytes;
    Stream::_Handle* stream = Network::Link::LockReadStream(link);
    bytes.resize(Stream::GetSize(stream));
    Stream::Read(stream, bytes.data(), static_cast<unsigned int>(bytes.size()));
    Network::Link::UnlockReadStream(link);
    return bytes;
}

// The server echoes every message as one message.
void ServerAccepted(Network::Acceptor::_Handle*, Network::Link::_Handle*, void*) { }

void ServerReceived(Network::Acceptor::_Handle*, Network::Link::_Handle* link, void*)
{
    const std::vector<unsigned char> message = TakeReadStream(link);
    if (!message.empty())
        Network::Link::Send(link, message.data(), static_cast<unsigned int>(message.size()));
}

void ServerClosed(Network::Acceptor::_Handle*, Network::Link::_Handle*, void*) { }

// The client checks each echoed message against the one it sent in that place.
struct Client {
    std::mutex mutex;
    std::condition_variable changed;
    Network::Link::_Handle* link = nullptr; // a reference of our own while we use it
    unsigned int echoed = 0;
    unsigned int wrong = 0;
    bool closed = false;
};

void ClientConnected(Network::Connector::_Handle*, Network::Link::_Handle* link, void* data)
{
    auto* client = static_cast<Client*>(data);
    Network::Link::AddRef(link);
    std::lock_guard<std::mutex> guard(client->mutex);
    client->link = link;
    client->changed.notify_all();
}

void ClientReceived(Network::Connector::_Handle*, Network::Link::_Handle* link, void* data)
{
    auto* client = static_cast<Client*>(data);
    const std::vector<unsigned char> message = TakeReadStream(link);
    std::lock_guard<std::mutex> guard(client->mutex);
    if (message != MessageNumber(client->echoed)) {
        if (client->wrong++ == 0)
            std::printf(
                "echo %u: %zu bytes that are not message %u as sent\n", client->echoed, message.size(), client->echoed);
    }
    ++client->echoed;
    client->changed.notify_all();
}

void ClientDisconnected(Network::Connector::_Handle*, Network::Link::_Handle*, void* data)
{
    auto* client = static_cast<Client*>(data);
    std::lock_guard<std::mutex> guard(client->mutex);
    client->closed = true;
    client->changed.notify_all();
}

template <class Condition> bool WaitFor(Client& client, Condition condition)
{
    std::unique_lock<std::mutex> guard(client.mutex);
    return client.changed.wait_for(guard, std::chrono::seconds(30), condition);
}

void PrintCounters(const char* side, const FramingCounters& counters)
{
    std::printf("%s: framed %llu messages; %llu receives handed on %llu whole messages, %llu of the receives "
                "ending inside a message\n",
        side, counters.messagesFramed.load(), counters.receives.load(), counters.messagesDelivered.load(),
        counters.receivesEndingInsideAMessage.load());
}

} // namespace

int main()
{
    std::printf("A framing filter: length-prefixed messages over a TCP byte stream\n\n");
    ThreadPool::_Handle* pool = ThreadPool::CreateHandle(4);
    FramingCounters serverCounters;
    FramingCounters clientCounters;
    Network::Filter::_Handle* serverFraming = CreateFramingFilter(serverCounters);
    Network::Filter::_Handle* clientFraming = CreateFramingFilter(clientCounters);
    Network::FilterChain::_Handle* serverChain = Network::FilterChain::CreateHandle();
    Network::FilterChain::_Handle* clientChain = Network::FilterChain::CreateHandle();
    if (pool == nullptr || serverFraming == nullptr || clientFraming == nullptr || serverChain == nullptr
        || clientChain == nullptr || !Network::FilterChain::Add(serverChain, "framing", serverFraming)
        || !Network::FilterChain::Add(clientChain, "framing", clientFraming)) {
        std::printf("could not set up the pool, the filters and their chains\n");
        return 1;
    }

    Network::Acceptor::_Handle* acceptor = Network::Acceptor::CreateHandle(pool, serverChain);
    Network::Acceptor::SetOnAccepted(acceptor, &ServerAccepted, nullptr);
    Network::Acceptor::SetOnReceived(acceptor, &ServerReceived, nullptr);
    Network::Acceptor::SetOnClosed(acceptor, &ServerClosed, nullptr);
    const unsigned short port = Example::StartOnPortZero(acceptor);
    if (port == 0) {
        std::printf("the echo server could not start (error %u)\n", Halvrin::System::Diagnostics::GetLastError());
        return 1;
    }
    std::printf("echo server with a framing filter listening on 127.0.0.1:%u\n", port);

    Client client;
    Network::Connector::_Handle* connector = Network::Connector::CreateHandle(pool, clientChain);
    Network::Connector::SetOnConnected(connector, &ClientConnected, &client);
    Network::Connector::SetOnReceived(connector, &ClientReceived, &client);
    Network::Connector::SetOnDisconnected(connector, &ClientDisconnected, &client);
    bool ok = Network::Connector::Connect(connector, "127.0.0.1", port, 5000)
        && WaitFor(client, [&] { return client.link != nullptr; });
    if (!ok) {
        std::printf("the client could not connect (error %u)\n", Halvrin::System::Diagnostics::GetLastError());
        return 1;
    }

    // Back to back, so that the network packs several messages into one receive and
    // cuts the large ones across many.
    unsigned long long bytes = 0;
    for (unsigned int i = 0; i < MessageCount; ++i) {
        const std::vector<unsigned char> message = MessageNumber(i);
        ok = Network::Link::Send(client.link, message.data(), static_cast<unsigned int>(message.size())) && ok;
        bytes += message.size();
    }
    std::printf("client sent %u messages of 1 to 300000 bytes, %llu bytes in all\n", MessageCount, bytes);
    ok = WaitFor(client, [&] { return client.echoed >= MessageCount || client.closed; }) && ok;
    std::printf(
        "client got %u messages back, each as one delivery; %u of them not as sent\n\n", client.echoed, client.wrong);

    Network::Link::Close(client.link);
    ok = WaitFor(client, [&] { return client.closed; }) && ok;
    Network::Link::Release(client.link);
    Network::Connector::DestroyHandle(connector);
    Network::Acceptor::DestroyHandle(acceptor);
    ThreadPool::DestroyHandle(pool);

    PrintCounters("server filter", serverCounters);
    PrintCounters("client filter", clientCounters);
    // Both directions carried every message once, and the large ones cannot have come
    // in single receives: the reassembly was used.
    ok = ok && client.echoed == MessageCount && client.wrong == 0 && serverCounters.messagesDelivered == MessageCount
        && serverCounters.messagesFramed == MessageCount && clientCounters.messagesFramed == MessageCount
        && clientCounters.messagesDelivered == MessageCount && serverCounters.receivesEndingInsideAMessage > 0
        && clientCounters.receivesEndingInsideAMessage > 0;

    Network::FilterChain::DestroyHandle(clientChain);
    Network::FilterChain::DestroyHandle(serverChain);
    Network::Filter::DestroyHandle(clientFraming);
    Network::Filter::DestroyHandle(serverFraming);
    std::printf("\n%s\n", ok ? "Every message came back whole and on its own." : "Something failed; see above.");
    return ok ? 0 : 1;
}
