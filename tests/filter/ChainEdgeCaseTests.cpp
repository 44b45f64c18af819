// Filter chains at their edges, through real connectors and acceptors on loopback: a
// received hook that passes its event on twice, a send hook that cuts every block into
// pieces while several threads send, the middle filter of three removed while a link is
// open, an empty (or emptied) chain against no chain, and a filter with only received
// and closed hooks, which stops the opened and send events of its links.
#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Network/Acceptor.h"
#include "Network/Connector.h"
#include "Network/Filter.h"
#include "Network/FilterChain.h"
#include "Network/Link.h"
#include "PortZero.h"
#include "System/SmartHeap.h"
#include "System/Stream.h"
#include "System/ThreadPool.h"
#include "TestSupport.h"

namespace Halvrin::Network::Testing {
namespace {

namespace SmartHeap = System::SmartHeap;
namespace ThreadPool = System::Threading::ThreadPool;
using Block = SmartHeap::_Block;
using Bytes = std::vector<unsigned char>;
using Strings = std::vector<std::string>;
using Halvrin::Testing::Signal;

constexpr unsigned int RecvSize = 4096;

Bytes BytesOf(const Block* block, unsigned int size)
{
    const auto* bytes = reinterpret_cast<const unsigned char*>(block);
    return Bytes(bytes, bytes + size);
}

Bytes TakeReadStream(Link::_Handle* link)
{
    Bytes bytes;
    System::Stream::_Handle* stream = Link::LockReadStream(link);
    bytes.resize(System::Stream::GetSize(stream));
    System::Stream::Read(stream, bytes.data(), static_cast<unsigned int>(bytes.size()));
    Link::UnlockReadStream(link);
    return bytes;
}

// Every event that the recorders of one test saw, "<name>:<event>" in the order in
// which they saw it, with the bytes of the data events.
class Journal {
public:
    void Add(const std::string& event, Bytes data = {})
    {
        std::lock_guard<std::mutex> guard(mutex_);
        events_.push_back(event);
        data_.push_back(std::move(data));
        added_.notify_all();
    }
    Strings Events()
    {
        std::lock_guard<std::mutex> guard(mutex_);
        return events_;
    }
    // The bytes of every event of that name, in order.
    std::vector<Bytes> DataOf(const std::string& event)
    {
        std::lock_guard<std::mutex> guard(mutex_);
        std::vector<Bytes> found;
        for (std::size_t i = 0; i < events_.size(); ++i) {
            if (events_[i] == event)
                found.push_back(data_[i]);
        }
        return found;
    }
    std::size_t Count(const std::string& event)
    {
        std::lock_guard<std::mutex> guard(mutex_);
        return CountLocked(event);
    }
    bool WaitForCount(const std::string& event, std::size_t count)
    {
        std::unique_lock<std::mutex> guard(mutex_);
        return added_.wait_for(guard, Halvrin::Testing::Limit(), [&] { return CountLocked(event) >= count; });
    }

private:
    std::size_t CountLocked(const std::string& event) const
    {
        return static_cast<std::size_t>(std::count(events_.begin(), events_.end(), event));
    }

    std::mutex mutex_;
    std::condition_variable added_;
    Strings events_;
    std::vector<Bytes> data_;
};

// A filter that writes every event into the journal and passes it on unchanged. It
// writes before passing on, so the journal holds the events in the order in which they
// travelled the line, and a data event is written before its data can reach the far
// end.
class Recorder {
public:
    Recorder(std::string name, Journal& journal)
        : name_(std::move(name))
        , journal_(journal)
        , handle_(Filter::CreateHandle())
    {
        Filter::SetOnLinkOpened(handle_, &Opened, this);
        Filter::SetOnLinkClosed(handle_, &Closed, this);
        Filter::SetOnSend(handle_, &Send, this);
        Filter::SetOnReceived(handle_, &Received, this);
    }
    ~Recorder() { Filter::DestroyHandle(handle_); }
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    Filter::_Handle* Handle() const { return handle_; }

private:
    static void Opened(Filter::_Handle* next, Link::_Handle* link, void* self)
    {
        static_cast<Recorder*>(self)->Record("opened");
        Filter::DoOnLinkOpened(next, link);
    }
    static void Closed(Filter::_Handle* prev, Link::_Handle* link, void* self)
    {
        static_cast<Recorder*>(self)->Record("closed");
        Filter::DoOnLinkClosed(prev, link);
    }
    static void Send(Filter::_Handle* prev, Link::_Handle* link, Block* block, unsigned int size, void* self)
    {
        static_cast<Recorder*>(self)->Record("send", BytesOf(block, size));
        Filter::DoOnSend(prev, link, block, size);
    }
    static void Received(Filter::_Handle* next, Link::_Handle* link, Block* block, unsigned int size, void* self)
    {
        static_cast<Recorder*>(self)->Record("received", BytesOf(block, size));
        Filter::DoOnReceived(next, link, block, size);
    }

    void Record(const char* event, Bytes data = {}) { journal_.Add(name_ + ":" + event, std::move(data)); }

    std::string name_;
    Journal& journal_;
    Filter::_Handle* handle_;
};

// What one side's application callbacks saw.
struct Side {
    std::mutex mutex;
    std::vector<Link::_Handle*> links; // a reference of the test's own on each
    Bytes received;
    int receivedCalls = 0;
    Signal opened;
    Signal receivedBytes;
    Signal closed;

    void Keep(Link::_Handle* link)
    {
        Link::AddRef(link);
        std::lock_guard<std::mutex> guard(mutex);
        links.push_back(link);
    }
    void Take(const Bytes& bytes)
    {
        {
            std::lock_guard<std::mutex> guard(mutex);
            received.insert(received.end(), bytes.begin(), bytes.end());
            ++receivedCalls;
        }
        receivedBytes.Notify(static_cast<int>(bytes.size()));
    }
    Bytes Received()
    {
        std::lock_guard<std::mutex> guard(mutex);
        return received;
    }
    std::vector<Link::_Handle*> Links()
    {
        std::lock_guard<std::mutex> guard(mutex);
        return links;
    }
    Link::_Handle* LinkNumber(std::size_t index)
    {
        std::lock_guard<std::mutex> guard(mutex);
        return index < links.size() ? links[index] : nullptr;
    }
};

// The spy stands next to the socket, passes everything and keeps the link that its
// opened event brings: the owner will never be told of it.
struct Spy {
    Link::_Handle* link = nullptr;
    Signal opened;
    Signal closed;
    Journal journal;
};

// A connector and an acceptor on one pool, each with the chain the test gives (or none).
// The server takes what arrives and, when told to, echoes it; the client takes what
// arrives. Both keep a reference to every link they are told of.
class ChainEdgeCase : public testing::Test {
protected:
    void TearDown() override
    {
        const std::vector<Link::_Handle*> clientLinks = client_.Links();
        for (Link::_Handle* link : clientLinks)
            Link::Close(link);
        EXPECT_TRUE(client_.closed.WaitFor(static_cast<int>(clientLinks.size())));
        for (Link::_Handle* link : clientLinks)
            Link::Release(link);
        for (Link::_Handle* link : server_.Links())
            Link::Release(link);
        // Both wait until every link's closed event has passed the chain.
        Connector::DestroyHandle(connector_);
        Acceptor::DestroyHandle(acceptor_);
        ThreadPool::DestroyHandle(pool_);
        for (FilterChain::_Handle* chain : chains_)
            FilterChain::DestroyHandle(chain);
        for (Filter::_Handle* filter : filters_)
            Filter::DestroyHandle(filter);
    }

    FilterChain::_Handle* NewChain()
    {
        chains_.push_back(FilterChain::CreateHandle());
        return chains_.back();
    }
    Filter::_Handle* NewFilter()
    {
        filters_.push_back(Filter::CreateHandle());
        return filters_.back();
    }
    // A recorder writing into journal_; like every filter of the test, it outlives the
    // owners whose links use it.
    Filter::_Handle* NewRecorder(const char* name)
    {
        recorders_.push_back(std::make_unique<Recorder>(name, journal_));
        return recorders_.back()->Handle();
    }

    void Start(FilterChain::_Handle* serverChain, FilterChain::_Handle* clientChain, bool echo)
    {
        echo_ = echo;
        pool_ = ThreadPool::CreateHandle(4);
        ASSERT_NE(pool_, nullptr);
        acceptor_ = Acceptor::CreateHandle(pool_, serverChain);
        ASSERT_NE(acceptor_, nullptr);
        Acceptor::SetOnAccepted(acceptor_, &ServerAccepted, this);
        Acceptor::SetOnReceived(acceptor_, &ServerReceived, this);
        Acceptor::SetOnClosed(acceptor_, &ServerClosed, this);
        port_ = ::Halvrin::Testing::StartOnPortZero(acceptor_);
        ASSERT_NE(port_, 0);
        connector_ = Connector::CreateHandle(pool_, clientChain);
        ASSERT_NE(connector_, nullptr);
        Connector::SetOnConnected(connector_, &ClientConnected, this);
        Connector::SetOnReceived(connector_, &ClientReceived, this);
        Connector::SetOnDisconnected(connector_, &ClientDisconnected, this);
    }

    // Connects once more and waits until the client is told of the link.
    Link::_Handle* Connect()
    {
        const int before = client_.opened.Count();
        EXPECT_TRUE(Connector::Connect(connector_, "127.0.0.1", port_, 5000));
        EXPECT_TRUE(client_.opened.WaitFor(before + 1));
        return client_.LinkNumber(static_cast<std::size_t>(before));
    }

    Journal journal_;
    Spy spy_;
    Side server_;
    Side client_;
    Bytes greeting_; // sent by the server from inside its accepted callback, when set

private:
    static ChainEdgeCase& Self(void* data) { return *static_cast<ChainEdgeCase*>(data); }

    static void ServerAccepted(Acceptor::_Handle*, Link::_Handle* link, void* data)
    {
        ChainEdgeCase& self = Self(data);
        self.server_.Keep(link);
        if (!self.greeting_.empty())
            Link::Send(link, self.greeting_.data(), static_cast<unsigned int>(self.greeting_.size()));
        Link::Recv(link, RecvSize);
        self.server_.opened.Notify();
    }
    static void ServerReceived(Acceptor::_Handle*, Link::_Handle* link, void* data)
    {
        ChainEdgeCase& self = Self(data);
        const Bytes bytes = TakeReadStream(link);
        // Recorded before the echo leaves: a test that has seen the echo arrive may
        // look at what the server received at once.
        self.server_.Take(bytes);
        if (self.echo_ && !bytes.empty())
            Link::Send(link, bytes.data(), static_cast<unsigned int>(bytes.size()));
        Link::Recv(link, RecvSize);
    }
    static void ServerClosed(Acceptor::_Handle*, Link::_Handle*, void* data) { Self(data).server_.closed.Notify(); }

    static void ClientConnected(Connector::_Handle*, Link::_Handle* link, void* data)
    {
        ChainEdgeCase& self = Self(data);
        self.client_.Keep(link);
        Link::Recv(link, RecvSize);
        self.client_.opened.Notify();
    }
    static void ClientReceived(Connector::_Handle*, Link::_Handle* link, void* data)
    {
        const Bytes bytes = TakeReadStream(link);
        Link::Recv(link, RecvSize);
        Self(data).client_.Take(bytes);
    }
    static void ClientDisconnected(Connector::_Handle*, Link::_Handle*, void* data)
    {
        Self(data).client_.closed.Notify();
    }

    bool echo_ = false;
    ThreadPool::_Handle* pool_ = nullptr;
    Acceptor::_Handle* acceptor_ = nullptr;
    Connector::_Handle* connector_ = nullptr;
    unsigned short port_ = 0;
    std::vector<FilterChain::_Handle*> chains_;
    std::vector<Filter::_Handle*> filters_;
    std::vector<std::unique_ptr<Recorder>> recorders_;
};

Bytes Pattern(std::size_t size, unsigned int seed)
{
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<unsigned char>(seed * 131 + i * 7 + i / 253);
    return bytes;
}

void SendAll(Link::_Handle* link, const Bytes& bytes, std::size_t piece)
{
    for (std::size_t offset = 0; offset < bytes.size(); offset += piece) {
        const std::size_t size = std::min(piece, bytes.size() - offset);
        ASSERT_TRUE(Link::Send(link, bytes.data() + offset, static_cast<unsigned int>(size)));
    }
}

// The received event goes on twice: a second reference of its own for the second pass,
// since each pass hands one on.
void PassReceivedTwice(Filter::_Handle* next, Link::_Handle* link, Block* block, unsigned int size, void*)
{
    Filter::DoOnReceived(next, link, SmartHeap::Copy(block), size);
    Filter::DoOnReceived(next, link, block, size);
}

TEST_F(ChainEdgeCase, ReceivedHookThatPassesTwiceShowsEveryReceiveTwiceBeyondIt)
{
    Filter::_Handle* wire = NewRecorder("wire");
    Filter::_Handle* beyond = NewRecorder("beyond");
    Filter::_Handle* twice = NewFilter();
    Filter::SetOnLinkOpened(
        twice, [](Filter::_Handle* next, Link::_Handle* link, void*) { Filter::DoOnLinkOpened(next, link); }, nullptr);
    Filter::SetOnReceived(twice, &PassReceivedTwice, nullptr);
    FilterChain::_Handle* chain = NewChain();
    ASSERT_TRUE(FilterChain::Add(chain, "wire", wire));
    ASSERT_TRUE(FilterChain::Add(chain, "twice", twice));
    ASSERT_TRUE(FilterChain::Add(chain, "beyond", beyond));
    Start(chain, nullptr, false);

    const Bytes sent = Pattern(96 * 1024, 1);
    SendAll(Connect(), sent, 1500);
    ASSERT_TRUE(server_.receivedBytes.WaitFor(static_cast<int>(2 * sent.size())));

    // What came off the socket, each receive once; beyond the filter each receive
    // twice in a row; and in the read stream each receive twice, in order.
    const std::vector<Bytes> fromSocket = journal_.DataOf("wire:received");
    const std::vector<Bytes> passed = journal_.DataOf("beyond:received");
    Bytes wholeStream;
    Bytes expectedStream;
    for (const Bytes& receive : fromSocket) {
        wholeStream.insert(wholeStream.end(), receive.begin(), receive.end());
        expectedStream.insert(expectedStream.end(), receive.begin(), receive.end());
        expectedStream.insert(expectedStream.end(), receive.begin(), receive.end());
    }
    EXPECT_TRUE(wholeStream == sent) << "the socket side did not see the data once and in order";
    ASSERT_EQ(passed.size(), 2 * fromSocket.size());
    for (std::size_t i = 0; i < fromSocket.size(); ++i) {
        EXPECT_TRUE(passed[2 * i] == fromSocket[i] && passed[2 * i + 1] == fromSocket[i]) << "receive " << i;
    }
    EXPECT_TRUE(server_.Received() == expectedStream) << "the read stream does not hold every receive twice";
    std::lock_guard<std::mutex> guard(server_.mutex);
    EXPECT_EQ(server_.receivedCalls, static_cast<int>(passed.size())) << "one received callback per delivery";
}

constexpr unsigned int PieceSize = 7;

// Every block leaves in pieces of PieceSize bytes, each in a block of its own; the
// block the hook was handed goes back once the pieces are on their way.
void CutIntoPieces(Filter::_Handle* prev, Link::_Handle* link, Block* block, unsigned int size, void*)
{
    const auto* bytes = reinterpret_cast<const unsigned char*>(block);
    for (unsigned int offset = 0; offset < size; offset += PieceSize) {
        const unsigned int length = std::min(PieceSize, size - offset);
        Block* piece = SmartHeap::Alloc(length);
        ASSERT_NE(piece, nullptr);
        std::memcpy(piece, bytes + offset, length);
        Filter::DoOnSend(prev, link, piece, length);
    }
    SmartHeap::Free(block);
}

// A message of the cutting test: its sender, its number, and bytes that follow from both.
constexpr unsigned int MessageSize = 100;
constexpr int Senders = 4;
constexpr int MessagesEach = 200;

Bytes Message(int sender, int number)
{
    Bytes message = Pattern(MessageSize, static_cast<unsigned int>(sender * 1000 + number));
    message[0] = static_cast<unsigned char>(sender);
    message[1] = static_cast<unsigned char>(number);
    message[2] = static_cast<unsigned char>(number >> 8);
    return message;
}

TEST_F(ChainEdgeCase, SendHookThatCutsBlocksKeepsEachSendWholeAndInOrderOnTheWire)
{
    // The cutter stands next to the application, so the recorder between it and the
    // socket sees the pieces.
    Filter::_Handle* wire = NewRecorder("wire");
    Filter::_Handle* cutter = NewFilter();
    Filter::SetOnLinkOpened(
        cutter, [](Filter::_Handle* next, Link::_Handle* link, void*) { Filter::DoOnLinkOpened(next, link); }, nullptr);
    Filter::SetOnSend(cutter, &CutIntoPieces, nullptr);
    Filter::SetOnReceived(
        cutter,
        [](Filter::_Handle* next, Link::_Handle* link, Block* block, unsigned int size, void*) {
            Filter::DoOnReceived(next, link, block, size);
        },
        nullptr);
    FilterChain::_Handle* chain = NewChain();
    ASSERT_TRUE(FilterChain::Add(chain, "wire", wire));
    ASSERT_TRUE(FilterChain::Add(chain, "cutter", cutter));
    Start(nullptr, chain, false);
    Link::_Handle* link = Connect();

    // Several threads send at once: the pieces of one send pass the line back to back,
    // so no other send's pieces can come between them.
    std::vector<std::thread> senders;
    for (int sender = 0; sender < Senders; ++sender) {
        senders.emplace_back([link, sender] {
            for (int number = 0; number < MessagesEach; ++number) {
                const Bytes message = Message(sender, number);
                EXPECT_TRUE(Link::Send(link, message.data(), MessageSize));
            }
        });
    }
    for (std::thread& thread : senders)
        thread.join();
    const std::size_t total = std::size_t { Senders } * MessagesEach * MessageSize;
    // Some 11,000 pieces of 7 bytes through the filters: under an emulator on a loaded
    // machine that takes several times the usual limit, so the wait allows a minute.
    ASSERT_TRUE(server_.receivedBytes.WaitFor(
        static_cast<int>(total), ::Halvrin::Testing::Limit(std::chrono::milliseconds(60000))));

    const std::vector<Bytes> pieces = journal_.DataOf("wire:send");
    EXPECT_EQ(pieces.size(), std::size_t { Senders } * MessagesEach * ((MessageSize + PieceSize - 1) / PieceSize));
    EXPECT_TRUE(
        std::all_of(pieces.begin(), pieces.end(), [](const Bytes& piece) { return piece.size() <= PieceSize; }));

    const Bytes atServer = server_.Received();
    ASSERT_EQ(atServer.size(), total);
    int nextNumber[Senders] = {};
    for (std::size_t offset = 0; offset < total; offset += MessageSize) {
        const int sender = atServer[offset];
        ASSERT_LT(sender, Senders) << "at byte " << offset;
        const Bytes expected = Message(sender, nextNumber[sender]++);
        ASSERT_TRUE(std::equal(expected.begin(), expected.end(), atServer.begin() + static_cast<long>(offset)))
            << "the send at byte " << offset << " did not arrive whole, or out of order";
    }
}

TEST_F(ChainEdgeCase, RemovingTheMiddleOfThreeFiltersWhileTheLinkIsOpenJoinsItsNeighbours)
{
    Filter::_Handle* a = NewRecorder("A");
    Filter::_Handle* b = NewRecorder("B");
    Filter::_Handle* c = NewRecorder("C");
    FilterChain::_Handle* chain = NewChain();
    ASSERT_TRUE(FilterChain::Add(chain, "A", a));
    ASSERT_TRUE(FilterChain::Add(chain, "B", b));
    ASSERT_TRUE(FilterChain::Add(chain, "C", c));
    Start(chain, nullptr, true);

    Link::_Handle* link = Connect();
    ASSERT_TRUE(server_.opened.WaitFor(1));
    const Bytes first = Pattern(3000, 2);
    SendAll(link, first, first.size());
    ASSERT_TRUE(client_.receivedBytes.WaitFor(static_cast<int>(first.size())));
    EXPECT_EQ(journal_.Count("B:received"), journal_.Count("A:received"));
    EXPECT_EQ(journal_.Count("B:send"), journal_.Count("C:send"));
    const std::size_t byB = journal_.Count("B:received") + journal_.Count("B:send");
    ASSERT_GT(byB, 0u);

    // Every event of a link runs under the link's delivery lock, which holding the read
    // stream takes: with the server's link idle and held, nothing of it can be passing
    // the chain while B is taken out, and whatever comes later sees the new line.
    Link::_Handle* serverLink = server_.LinkNumber(0);
    ASSERT_NE(serverLink, nullptr);
    Link::LockReadStream(serverLink);
    const bool removed = FilterChain::Remove(chain, "B");
    Link::UnlockReadStream(serverLink);
    ASSERT_TRUE(removed);
    EXPECT_EQ(Filter::GetNext(a), c);
    EXPECT_EQ(Filter::GetPrev(c), a);
    EXPECT_EQ(Filter::GetPrev(b), nullptr);
    EXPECT_EQ(Filter::GetNext(b), nullptr);

    const Strings before = journal_.Events();
    const Bytes second = Pattern(50 * 1024, 3);
    SendAll(link, second, 4096);
    ASSERT_TRUE(client_.receivedBytes.WaitFor(static_cast<int>(first.size() + second.size())));
    Link::Close(link);
    ASSERT_TRUE(journal_.WaitForCount("A:closed", 1)) << "the closed event did not pass A";

    // After the removal every receive passed A then C, every echo C then A, the close C
    // then A, and B saw nothing more.
    const Strings events = journal_.Events();
    const Strings after(events.begin() + static_cast<long>(before.size()), events.end());
    ASSERT_GE(after.size(), 6u);
    EXPECT_EQ(Strings(after.end() - 2, after.end()), (Strings { "C:closed", "A:closed" }));
    const Strings delivery { "A:received", "C:received", "C:send", "A:send" };
    ASSERT_EQ((after.size() - 2) % delivery.size(), 0u);
    for (std::size_t i = 0; i + 2 < after.size(); i += delivery.size()) {
        ASSERT_EQ(Strings(after.begin() + static_cast<long>(i), after.begin() + static_cast<long>(i + 4)), delivery)
            << "at event " << i << " after the removal";
    }
    EXPECT_EQ(journal_.Count("B:received") + journal_.Count("B:send") + journal_.Count("B:closed"), byB);

    Bytes echoed = first;
    echoed.insert(echoed.end(), second.begin(), second.end());
    EXPECT_TRUE(client_.Received() == echoed);
}

// How the owners' links meet no filter: no chain at all, a chain that never had a
// filter, and one whose filters have all been removed.
enum class NoFilters { NoChain, EmptyChain, EmptiedChain };

class ChainWithoutFilters : public ChainEdgeCase, public testing::WithParamInterface<NoFilters> {
protected:
    FilterChain::_Handle* ChainFor()
    {
        if (GetParam() == NoFilters::NoChain)
            return nullptr;
        FilterChain::_Handle* chain = NewChain();
        if (GetParam() == NoFilters::EmptiedChain) {
            for (const char* name : { "first", "second" }) {
                Filter::_Handle* filter = NewFilter();
                EXPECT_TRUE(FilterChain::Add(chain, name, filter));
            }
            EXPECT_TRUE(FilterChain::Remove(chain, "second"));
            EXPECT_TRUE(FilterChain::Remove(chain, "first"));
        }
        return chain;
    }
};

TEST_P(ChainWithoutFilters, BehavesAsAnOwnerWithoutAChain)
{
    // The server greets from inside its accepted callback and echoes; the first link
    // is closed by the server, the second by the client.
    greeting_ = Pattern(100, 4);
    Start(ChainFor(), ChainFor(), true);

    Link::_Handle* first = Connect();
    ASSERT_TRUE(server_.opened.WaitFor(1));
    ASSERT_TRUE(client_.receivedBytes.WaitFor(static_cast<int>(greeting_.size())));
    const Bytes sent = Pattern(64 * 1024, 5);
    SendAll(first, sent, 3000);
    ASSERT_TRUE(client_.receivedBytes.WaitFor(static_cast<int>(greeting_.size() + sent.size())));
    Bytes expected = greeting_;
    expected.insert(expected.end(), sent.begin(), sent.end());
    EXPECT_TRUE(client_.Received() == expected);
    EXPECT_TRUE(server_.Received() == sent);

    EXPECT_TRUE(Link::Close(server_.LinkNumber(0)));
    ASSERT_TRUE(client_.closed.WaitFor(1));
    ASSERT_TRUE(server_.closed.WaitFor(1));

    Link::_Handle* second = Connect();
    ASSERT_TRUE(server_.opened.WaitFor(2));
    ASSERT_TRUE(client_.receivedBytes.WaitFor(static_cast<int>(2 * greeting_.size() + sent.size())));
    EXPECT_TRUE(Link::Close(second));
    ASSERT_TRUE(server_.closed.WaitFor(2));
    ASSERT_TRUE(client_.closed.WaitFor(2));
    EXPECT_FALSE(Link::Close(second)) << "a closed link refuses a second close";
    EXPECT_TRUE(Link::Send(second, sent.data(), 10)) << "a send on a closed link drops its data and succeeds";

    EXPECT_EQ(server_.opened.Count(), 2);
    EXPECT_EQ(client_.opened.Count(), 2);
    EXPECT_EQ(server_.closed.Count(), 2);
    EXPECT_EQ(client_.closed.Count(), 2);
    // TearDown: both owners' destruction returns once the closed events reached the links.
}

INSTANTIATE_TEST_SUITE_P(EmptyAndNone, ChainWithoutFilters,
    testing::Values(NoFilters::NoChain, NoFilters::EmptyChain, NoFilters::EmptiedChain),
    [](const testing::TestParamInfo<NoFilters>& info) {
        switch (info.param) {
        case NoFilters::NoChain:
            return "NoChain";
        case NoFilters::EmptyChain:
            return "EmptyChain";
        case NoFilters::EmptiedChain:
            return "EmptiedChain";
        }
        return "Unknown";
    });

TEST_F(ChainEdgeCase, FilterWithOnlyReceivedAndClosedHooksStopsOpenedAndSendEvents)
{
    Spy& spy = spy_;
    Filter::_Handle* spyFilter = NewFilter();
    Filter::SetOnLinkOpened(
        spyFilter,
        [](Filter::_Handle* next, Link::_Handle* link, void* data) {
            auto* spy = static_cast<Spy*>(data);
            Link::AddRef(link);
            spy->link = link;
            Link::Recv(link, RecvSize);
            Filter::DoOnLinkOpened(next, link);
            spy->opened.Notify();
        },
        &spy);
    Filter::SetOnSend(
        spyFilter,
        [](Filter::_Handle* prev, Link::_Handle* link, Block* block, unsigned int size, void* data) {
            static_cast<Spy*>(data)->journal.Add("spy:send");
            Filter::DoOnSend(prev, link, block, size);
        },
        &spy);
    Filter::SetOnReceived(
        spyFilter,
        [](Filter::_Handle* next, Link::_Handle* link, Block* block, unsigned int size, void* data) {
            Filter::DoOnReceived(next, link, block, size);
            static_cast<Spy*>(data)->journal.Add("spy:received");
        },
        &spy);
    Filter::SetOnLinkClosed(
        spyFilter,
        [](Filter::_Handle* prev, Link::_Handle* link, void* data) {
            Filter::DoOnLinkClosed(prev, link);
            static_cast<Spy*>(data)->closed.Notify();
        },
        &spy);
    Filter::_Handle* gate = NewFilter();
    Filter::SetOnReceived(
        gate,
        [](Filter::_Handle* next, Link::_Handle* link, Block* block, unsigned int size, void* data) {
            static_cast<Journal*>(data)->Add("gate:received", BytesOf(block, size));
            Filter::DoOnReceived(next, link, block, size);
        },
        &spy.journal);
    Filter::SetOnLinkClosed(
        gate,
        [](Filter::_Handle* prev, Link::_Handle* link, void* data) {
            static_cast<Journal*>(data)->Add("gate:closed");
            Filter::DoOnLinkClosed(prev, link);
        },
        &spy.journal);
    FilterChain::_Handle* chain = NewChain();
    ASSERT_TRUE(FilterChain::Add(chain, "spy", spyFilter));
    ASSERT_TRUE(FilterChain::Add(chain, "gate", gate));
    Start(chain, nullptr, false);

    Link::_Handle* client = Connect();
    // The spy notes the opened event once it has passed the rest of the line, which
    // would have told the acceptor's program there and then.
    ASSERT_TRUE(spy.opened.WaitFor(1));
    ASSERT_NE(spy.link, nullptr);
    EXPECT_EQ(server_.opened.Count(), 0) << "the opened event reached the acceptor";

    // The send enters the line at the gate, which has no send hook: it never reaches
    // the spy, and nothing leaves for the client.
    const Bytes refused = Pattern(500, 6);
    EXPECT_TRUE(Link::Send(spy.link, refused.data(), static_cast<unsigned int>(refused.size())));
    EXPECT_EQ(spy.journal.Count("spy:send"), 0u) << "the send passed the gate";

    // Received data still passes both filters to the link.
    const Bytes ping = Pattern(64, 7);
    SendAll(client, ping, ping.size());
    ASSERT_TRUE(spy.journal.WaitForCount("spy:received", 1));
    EXPECT_EQ(spy.journal.DataOf("gate:received"), (std::vector<Bytes> { ping }));
    EXPECT_EQ(spy.journal.Count("spy:received"), 1u);

    // Closed from the server: the client sees the end of the stream, and nothing
    // before it; the closed event passes the gate and the spy, and the acceptor, which
    // never reported the link, reports no close either.
    EXPECT_TRUE(Link::Close(spy.link));
    ASSERT_TRUE(client_.closed.WaitFor(1));
    EXPECT_TRUE(client_.Received().empty()) << "data sent through the gate reached the client";
    ASSERT_TRUE(spy.closed.WaitFor(1));
    EXPECT_EQ(spy.journal.Count("gate:closed"), 1u);
    EXPECT_EQ(server_.closed.Count(), 0);
    Link::Release(spy.link);
}

} // namespace
} // namespace Halvrin::Network::Testing
