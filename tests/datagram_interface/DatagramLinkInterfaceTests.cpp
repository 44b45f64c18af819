// Two datagram links talking to each other through the shared library alone, as an
// application would: the callback registration, the sender's endpoint and a lasting
// copy of it, and the answer going back to that copy.
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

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

} // namespace
} // namespace Halvrin::Network
