// Two datagram links talking to each other through the shared library alone, as an
// application would: the callback registration, the sender's endpoint and a lasting
// copy of it, the answer going back to that copy, and the port a link was started on
// read back.
#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "FreePort.h"
#include "Network/DatagramLink.h"
#include "Network/DatagramLinkExtensions.h"
#include "Network/Endpoint.h"
#include "System/Diagnostics.h"
#include "System/SmartHeap.h"
#include "System/ThreadPool.h"
#include "TestSupport.h"

namespace Halvrin::Network {
namespace {

namespace Diagnostics = System::Diagnostics;
namespace SmartHeap = System::SmartHeap;
namespace ThreadPool = System::Threading::ThreadPool;
using Testing::Signal;

struct Inbox {
    std::mutex mutex;
    std::string last;
    Endpoint::_Handle* lastSender = nullptr; // a lasting copy
    Signal signal;
};

void Remember(
    DatagramLink::_Handle*, Endpoint::_Handle* const sender, SmartHeap::_Block* block, unsigned int size, void* data)
{
    auto* inbox = static_cast<Inbox*>(data);
    {
        std::lock_guard<std::mutex> guard(inbox->mutex);
        inbox->last.assign(reinterpret_cast<const char*>(block), size);
        Endpoint::DestroyHandle(inbox->lastSender);
        inbox->lastSender = Endpoint::CreateHandle(sender);
    }
    inbox->signal.Notify();
}

void Forget(DatagramLink::_Handle*, Endpoint::_Handle* const, SmartHeap::_Block*, unsigned int, void* data)
{
    static_cast<Inbox*>(data)->signal.Notify(1000);
}

TEST(DatagramLinkInterface, TwoLinksExchangeDatagramsAndAnswerTheSender)
{
    ThreadPool::_Handle* pool = ThreadPool::CreateHandle(2);
    DatagramLink::_Handle* server = DatagramLink::CreateHandle(pool);
    DatagramLink::_Handle* client = DatagramLink::CreateHandle(pool);
    ASSERT_NE(server, nullptr);
    ASSERT_NE(client, nullptr);
    Inbox serverInbox;
    Inbox clientInbox;

    // The registration copies the pointer: changing the variable afterwards changes
    // nothing.
    DatagramLink::ReceivedCallback callback = &Remember;
    ASSERT_TRUE(DatagramLink::SetOnReceived(server, callback, &serverInbox));
    callback = &Forget;
    ASSERT_TRUE(DatagramLink::SetOnReceived(client, callback, &clientInbox));
    callback = &Remember;
    ASSERT_TRUE(DatagramLink::SetOnReceived(client, callback, &clientInbox));
    callback = &Forget;

    // The server needs a port before anyone sends to it; the client takes one on its
    // first send.
    ASSERT_TRUE(DatagramLink::StartOnAnyPort(server));
    const unsigned short port = DatagramLink::GetLocalPort(server);
    ASSERT_NE(port, 0);
    ASSERT_TRUE(DatagramLink::Start(client, 0));
    ASSERT_TRUE(DatagramLink::Recv(server, 128));
    ASSERT_TRUE(DatagramLink::Recv(client, 128));

    Endpoint::_Handle* serverAddress = Endpoint::CreateHandle("127.0.0.1", port, IP::Version::IPv4);
    ASSERT_TRUE(DatagramLink::Send(client, serverAddress, "question", 8));
    ASSERT_TRUE(serverInbox.signal.WaitFor(1));
    unsigned short senderPort = 0;
    {
        std::lock_guard<std::mutex> guard(serverInbox.mutex);
        EXPECT_EQ(serverInbox.last, "question");
        ASSERT_TRUE(Endpoint::GetPort(serverInbox.lastSender, &senderPort));
    }
    EXPECT_NE(senderPort, 0);

    SmartHeap::_Block* answer = SmartHeap::Alloc(6);
    std::memcpy(answer, "answer", 6);
    ASSERT_TRUE(DatagramLink::Send(server, serverInbox.lastSender, answer));
    SmartHeap::Free(answer);
    ASSERT_TRUE(clientInbox.signal.WaitFor(1));
    EXPECT_LT(clientInbox.signal.Count(), 1000) << "the replaced registration was called";
    {
        std::lock_guard<std::mutex> guard(clientInbox.mutex);
        EXPECT_EQ(clientInbox.last, "answer");
        unsigned short from = 0;
        ASSERT_TRUE(Endpoint::GetPort(clientInbox.lastSender, &from));
        EXPECT_EQ(from, port);
    }

    EXPECT_EQ(DatagramLink::GetConfig(server), nullptr);
    EXPECT_EQ(Diagnostics::GetLastError(), ErrorCode::NotSupported);

    DatagramLink::DestroyHandle(client);
    DatagramLink::DestroyHandle(server);
    EXPECT_EQ(Diagnostics::GetLastError(), ErrorCode::Success);
    Endpoint::DestroyHandle(serverAddress);
    Endpoint::DestroyHandle(serverInbox.lastSender);
    Endpoint::DestroyHandle(clientInbox.lastSender);
    ThreadPool::DestroyHandle(pool);
}

TEST(DatagramLinkInterface, CreationWithoutAPoolFails)
{
    EXPECT_EQ(DatagramLink::CreateHandle(nullptr), nullptr);
    EXPECT_EQ(Diagnostics::GetLastError(), ErrorCode::Failed);
}

// The bound port extension: a link started on any port receives on the port it
// reads back before it ever sent, a link started on port 0 has a port only from its
// first send, and each state of the link gives its own code.

// What a link received last: the text and the sender's port.
struct PortInbox {
    std::mutex mutex;
    std::string text;
    unsigned short senderPort = 0;
    Signal received;
};

void KeepWithPort(
    DatagramLink::_Handle*, Endpoint::_Handle* const sender, SmartHeap::_Block* block, unsigned int size, void* data)
{
    auto* inbox = static_cast<PortInbox*>(data);
    {
        std::lock_guard<std::mutex> guard(inbox->mutex);
        inbox->text.assign(reinterpret_cast<const char*>(block), size);
        Endpoint::GetPort(sender, &inbox->senderPort);
    }
    inbox->received.Notify();
}

class DatagramBoundPort : public testing::Test {
protected:
    void SetUp() override
    {
        pool_ = ThreadPool::CreateHandle(2);
        ASSERT_NE(pool_, nullptr);
        server_ = NewLink(serverInbox_);
        client_ = NewLink(clientInbox_);
    }
    void TearDown() override
    {
        DatagramLink::DestroyHandle(client_);
        DatagramLink::DestroyHandle(server_);
        ThreadPool::DestroyHandle(pool_);
    }

    DatagramLink::_Handle* NewLink(PortInbox& inbox)
    {
        DatagramLink::_Handle* link = DatagramLink::CreateHandle(pool_);
        EXPECT_NE(link, nullptr);
        EXPECT_TRUE(DatagramLink::SetOnReceived(link, &KeepWithPort, &inbox));
        return link;
    }

    // Sends `text` from `from` to 127.0.0.1 and `port`.
    static bool SendTo(DatagramLink::_Handle* from, unsigned short port, const std::string& text)
    {
        Endpoint::_Handle* to = Endpoint::CreateHandle("127.0.0.1", port, IP::Version::IPv4);
        const bool sent = DatagramLink::Send(from, to, text.data(), static_cast<unsigned int>(text.size()));
        Endpoint::DestroyHandle(to);
        return sent;
    }

    ThreadPool::_Handle* pool_ = nullptr;
    DatagramLink::_Handle* server_ = nullptr;
    DatagramLink::_Handle* client_ = nullptr;
    PortInbox serverInbox_;
    PortInbox clientInbox_;
};

TEST_F(DatagramBoundPort, ALinkStartedOnAnyPortReceivesThereBeforeItHasSent)
{
    ASSERT_TRUE(DatagramLink::StartOnAnyPort(server_));
    EXPECT_EQ(Diagnostics::GetLastError(), ErrorCode::Success);
    const unsigned short port = DatagramLink::GetLocalPort(server_);
    EXPECT_EQ(Diagnostics::GetLastError(), ErrorCode::Success);
    ASSERT_NE(port, 0);
    ASSERT_TRUE(DatagramLink::Recv(server_, 64));

    ASSERT_TRUE(DatagramLink::Start(client_, 0));
    ASSERT_TRUE(SendTo(client_, port, "hello"));
    ASSERT_TRUE(serverInbox_.received.WaitFor(1));
    std::lock_guard<std::mutex> guard(serverInbox_.mutex);
    EXPECT_EQ(serverInbox_.text, "hello");
    EXPECT_NE(serverInbox_.senderPort, 0);
}

// Start with port 0 binds nothing until the first send; the port read back then is
// the one the peer sees the datagram come from, and the answer to it arrives.
TEST_F(DatagramBoundPort, ALinkStartedOnPortZeroHasThePortOfItsFirstSend)
{
    ASSERT_TRUE(DatagramLink::StartOnAnyPort(server_));
    const unsigned short serverPort = DatagramLink::GetLocalPort(server_);
    ASSERT_NE(serverPort, 0);
    ASSERT_TRUE(DatagramLink::Recv(server_, 64));

    ASSERT_TRUE(DatagramLink::Start(client_, 0));
    Diagnostics::SetLastError(ErrorCode::Success);
    EXPECT_EQ(DatagramLink::GetLocalPort(client_), 0);
    EXPECT_EQ(Diagnostics::GetLastError(), ErrorCode::NotFound) << "no port before the first send";

    ASSERT_TRUE(SendTo(client_, serverPort, "ping"));
    ASSERT_TRUE(serverInbox_.received.WaitFor(1));
    const unsigned short clientPort = DatagramLink::GetLocalPort(client_);
    EXPECT_EQ(Diagnostics::GetLastError(), ErrorCode::Success);
    {
        std::lock_guard<std::mutex> guard(serverInbox_.mutex);
        EXPECT_EQ(clientPort, serverInbox_.senderPort);
    }
    ASSERT_TRUE(DatagramLink::Recv(client_, 64));
    ASSERT_TRUE(SendTo(server_, clientPort, "pong"));
    ASSERT_TRUE(clientInbox_.received.WaitFor(1));
    std::lock_guard<std::mutex> guard(clientInbox_.mutex);
    EXPECT_EQ(clientInbox_.text, "pong");
    EXPECT_EQ(clientInbox_.senderPort, serverPort);
}

// A fixed port is known before anything is bound, so this case takes one that was
// free a moment ago: what it checks is that the given port is what reads back.
TEST_F(DatagramBoundPort, ALinkStartedOnAFixedPortReadsThatPortBack)
{
    const unsigned short port = Testing::FreeLoopbackPort(true);
    ASSERT_NE(port, 0);
    ASSERT_TRUE(DatagramLink::Start(server_, port));
    EXPECT_EQ(DatagramLink::GetLocalPort(server_), port);
    EXPECT_EQ(Diagnostics::GetLastError(), ErrorCode::Success);
}

// Each step on one link, in order, with the port and the code it must give.
TEST_F(DatagramBoundPort, EachStateOfTheLinkGivesItsCode)
{
    unsigned short firstPort = 0;
    const struct {
        const char* name;
        std::function<bool()> call;
        unsigned int code;
    } steps[] = {
        { "stopped: no port", [&] { return DatagramLink::GetLocalPort(server_) == 0; }, ErrorCode::NotStarted },
        { "start on any port", [&] { return DatagramLink::StartOnAnyPort(server_); }, ErrorCode::Success },
        { "the port is read back",
            [&] {
                firstPort = DatagramLink::GetLocalPort(server_);
                return firstPort != 0;
            },
            ErrorCode::Success },
        { "started again: refused, the socket kept", [&] { return !DatagramLink::StartOnAnyPort(server_); },
            ErrorCode::AlreadyStarted },
        { "still the same port", [&] { return DatagramLink::GetLocalPort(server_) == firstPort; }, ErrorCode::Success },
        { "Start while started: refused too", [&] { return !DatagramLink::Start(server_, 0); },
            ErrorCode::AlreadyStarted },
        { "stop", [&] { return DatagramLink::Stop(server_); }, ErrorCode::Success },
        { "stopped again: no port", [&] { return DatagramLink::GetLocalPort(server_) == 0; }, ErrorCode::NotStarted },
        { "any port once more", [&] { return DatagramLink::StartOnAnyPort(server_); }, ErrorCode::Success },
        { "a port again", [&] { return DatagramLink::GetLocalPort(server_) != 0; }, ErrorCode::Success },
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        Diagnostics::SetLastError(ErrorCode::Unexpected);
        EXPECT_TRUE(step.call());
        EXPECT_EQ(Diagnostics::GetLastError(), step.code);
    }
}

} // namespace
} // namespace Halvrin::Network
