// The handle rule of the Connector and Acceptor families, through the shared library:
// every function refuses a null handle with InvalidHandle and false, DestroyHandle
// accepts null with Success, and CreateHandle without a pool fails with Failed.
#include <functional>

#include <gtest/gtest.h>

#include "Network/Acceptor.h"
#include "Network/Connector.h"
#include "System/Diagnostics.h"
#include "System/ThreadPool.h"

namespace Halvrin::Network {
namespace {

namespace Diagnostics = System::Diagnostics;

void OnConnectorLink(Connector::_Handle*, Link::_Handle*, void*) { }
void OnConnectorLinkEx(Connector::_Handle*, Link::_Handle*, void*, void*) { }
void OnAcceptorLink(Acceptor::_Handle*, Link::_Handle*, void*) { }

struct ConnectionNullRow {
    const char* name;
    // Calls the export with a null handle; true when it returned what it must.
    std::function<bool()> callIsRefused;
    unsigned int expectedCode;
};

TEST(NullHandleConnection, EveryConnectorAndAcceptorExportRefusesANullHandle)
{
    Interrupter::_Handle* const noInterrupter = nullptr;
    int context = 0;
    const ConnectionNullRow rows[] = {
        // Connector
        { "Connector::CreateHandle without a pool", [] { return Connector::CreateHandle(nullptr, nullptr) == nullptr; },
            ErrorCode::Failed },
        { "Connector::DestroyHandle", [] { return Connector::DestroyHandle(nullptr), true; }, ErrorCode::Success },
        { "Connector::Connect(host, port)", [] { return !Connector::Connect(nullptr, "127.0.0.1", 1); },
            ErrorCode::InvalidHandle },
        { "Connector::Connect(timeout)", [] { return !Connector::Connect(nullptr, "127.0.0.1", 1, 10); },
            ErrorCode::InvalidHandle },
        { "Connector::Connect(timeout, interrupter)",
            [&] { return !Connector::Connect(nullptr, "127.0.0.1", 1, 10, noInterrupter); }, ErrorCode::InvalidHandle },
        { "Connector::ConnectEx(context)", [&] { return !Connector::ConnectEx(nullptr, "127.0.0.1", 1, &context); },
            ErrorCode::InvalidHandle },
        { "Connector::ConnectEx(timeout, context)",
            [&] { return !Connector::ConnectEx(nullptr, "127.0.0.1", 1, 10, &context); }, ErrorCode::InvalidHandle },
        { "Connector::ConnectEx(timeout, interrupter, context)",
            [&] { return !Connector::ConnectEx(nullptr, "127.0.0.1", 1, 10, noInterrupter, &context); },
            ErrorCode::InvalidHandle },
        { "Connector::SetOnConnected", [] { return !Connector::SetOnConnected(nullptr, OnConnectorLink, nullptr); },
            ErrorCode::InvalidHandle },
        { "Connector::SetOnConnectedEx",
            [] { return !Connector::SetOnConnectedEx(nullptr, OnConnectorLinkEx, nullptr); },
            ErrorCode::InvalidHandle },
        { "Connector::SetOnReceived", [] { return !Connector::SetOnReceived(nullptr, OnConnectorLink, nullptr); },
            ErrorCode::InvalidHandle },
        { "Connector::SetOnDisconnected",
            [] { return !Connector::SetOnDisconnected(nullptr, OnConnectorLink, nullptr); }, ErrorCode::InvalidHandle },
        // Acceptor
        { "Acceptor::CreateHandle without a pool", [] { return Acceptor::CreateHandle(nullptr, nullptr) == nullptr; },
            ErrorCode::Failed },
        { "Acceptor::DestroyHandle", [] { return Acceptor::DestroyHandle(nullptr), true; }, ErrorCode::Success },
        { "Acceptor::Start", [] { return !Acceptor::Start(nullptr); }, ErrorCode::InvalidHandle },
        { "Acceptor::Stop", [] { return !Acceptor::Stop(nullptr); }, ErrorCode::InvalidHandle },
        { "Acceptor::AddBinding", [] { return !Acceptor::AddBinding(nullptr, "127.0.0.1", 1, true); },
            ErrorCode::InvalidHandle },
        { "Acceptor::RemoveBinding", [] { return !Acceptor::RemoveBinding(nullptr, "127.0.0.1", 1); },
            ErrorCode::InvalidHandle },
        { "Acceptor::ClearBindings", [] { return !Acceptor::ClearBindings(nullptr); }, ErrorCode::InvalidHandle },
        { "Acceptor::SetOnAccepted", [] { return !Acceptor::SetOnAccepted(nullptr, OnAcceptorLink, nullptr); },
            ErrorCode::InvalidHandle },
        { "Acceptor::SetOnReceived", [] { return !Acceptor::SetOnReceived(nullptr, OnAcceptorLink, nullptr); },
            ErrorCode::InvalidHandle },
        { "Acceptor::SetOnClosed", [] { return !Acceptor::SetOnClosed(nullptr, OnAcceptorLink, nullptr); },
            ErrorCode::InvalidHandle },
    };
    for (const ConnectionNullRow& row : rows) {
        SCOPED_TRACE(row.name);
        // A code that none of the rows expects, so that each must store its own.
        Diagnostics::SetLastError(ErrorCode::NotReady);
        EXPECT_TRUE(row.callIsRefused());
        EXPECT_EQ(Diagnostics::GetLastError(), row.expectedCode);
    }
}

TEST(NullHandleConnection, RegistrationsCopyThePointerAndAcceptNull)
{
    System::Threading::ThreadPool::_Handle* pool = System::Threading::ThreadPool::CreateHandle(1);
    ASSERT_NE(pool, nullptr);
    Connector::_Handle* connector = Connector::CreateHandle(pool, nullptr);
    Acceptor::_Handle* acceptor = Acceptor::CreateHandle(pool, nullptr);
    ASSERT_NE(connector, nullptr);
    ASSERT_NE(acceptor, nullptr);

    // Every registration is true with Success for a valid handle, a null function
    // included; a null function then makes the operations that need it NotReady.
    void (*connectorCallback)(Connector::_Handle*, Link::_Handle*, void*) = OnConnectorLink;
    EXPECT_TRUE(Connector::SetOnConnected(connector, connectorCallback, nullptr));
    EXPECT_TRUE(Connector::SetOnReceived(connector, connectorCallback, nullptr));
    connectorCallback = nullptr;
    EXPECT_TRUE(Connector::SetOnDisconnected(connector, connectorCallback, nullptr));
    EXPECT_EQ(Diagnostics::GetLastError(), ErrorCode::Success);
    EXPECT_FALSE(Connector::Connect(connector, "127.0.0.1", 1));
    EXPECT_EQ(Diagnostics::GetLastError(), ErrorCode::NotReady);

    EXPECT_TRUE(Acceptor::SetOnAccepted(acceptor, OnAcceptorLink, nullptr));
    EXPECT_TRUE(Acceptor::SetOnReceived(acceptor, OnAcceptorLink, nullptr));
    EXPECT_TRUE(Acceptor::ClearBindings(acceptor));
    EXPECT_EQ(Diagnostics::GetLastError(), ErrorCode::Success);
    EXPECT_TRUE(Acceptor::AddBinding(acceptor, "127.0.0.1", 1, false));
    EXPECT_FALSE(Acceptor::Start(acceptor));
    EXPECT_EQ(Diagnostics::GetLastError(), ErrorCode::NotReady);

    Acceptor::DestroyHandle(acceptor);
    Connector::DestroyHandle(connector);
    System::Threading::ThreadPool::DestroyHandle(pool);
}

} // namespace
} // namespace Halvrin::Network
