// The handle rule of the Connector and Acceptor families, through the shared library:
// every function, the acceptor extension too, refuses a null handle with InvalidHandle
// and false or 0, DestroyHandle accepts null with Success, and CreateHandle without a
// pool fails with Failed.
#include <gtest/gtest.h>

#include "Network/Acceptor.h"
#include "Network/AcceptorExtensions.h"
#include "Network/Connector.h"
#include "NullHandleRows.h"
#include "System/Diagnostics.h"
#include "System/ThreadPool.h"

namespace Halvrin::Network {
namespace {

namespace Diagnostics = System::Diagnostics;

// The null-handle rule is kept as a table: a row pairs the signature of an export with a call that
// returns true on the expected outcome and the error code it must leave. ConnectionRows builds the
// rows, and the first test hands them to ExpectEveryRowRefused. The coverage tests call the same
// function and match its signatures against the export list, so the text matters as much as the
// call. The second test works on valid handles instead and checks what a null or unset callback
// does. The empty functions here only fill callback parameters.
void OnConnectorLink(Connector::_Handle*, Link::_Handle*, void*) { }
// The Ex registration has a callback type with one more pointer, so OnConnectorLink cannot stand
// in for it.
void OnConnectorLinkEx(Connector::_Handle*, Link::_Handle*, void*, void*) { }
void OnAcceptorLink(Acceptor::_Handle*, Link::_Handle*, void*) { }

} // namespace

namespace NullHandleTesting {

// Sits in a named namespace between the two unnamed ones because the coverage tests call it from
// another source file. The rows keep a pointer into `arguments`, so the caller must keep that
// object alive for as long as it runs them. A new Connector or Acceptor export needs a row here
// with its exact signature, or the coverage tests fail.
NullHandleRows ConnectionRows(NullHandleArguments& arguments)
{
    // The two rows that take an interrupter pass this null as well, and must still answer
    // InvalidHandle for the connector.
    Interrupter::_Handle* const noInterrupter = nullptr;
    // A pointer that is not null, so in the ConnectEx rows that pass it the user context is not a
    // second null argument beside the handle.
    int* const context = &arguments.value;
    // Each call turns its outcome into true: a false result is negated, a pointer is compared with
    // nullptr and a port with 0. DestroyHandle has no result to test, so the comma operator yields
    // true and the row rests on its code alone. The lambdas that capture do so by value, so they
    // hold copies of the two pointers above and stay callable after this function returns.
    return {
        // Connector
        { "Connector::CreateHandle(System::Threading::ThreadPool::_Handle*, FilterChain::_Handle*), without a pool",
            [] { return Connector::CreateHandle(nullptr, nullptr) == nullptr; }, ErrorCode::Failed },
        { "Connector::DestroyHandle(Connector::_Handle*)", [] { return Connector::DestroyHandle(nullptr), true; },
            ErrorCode::Success },
        { "Connector::Connect(Connector::_Handle*, char const*, unsigned short)",
            [] { return !Connector::Connect(nullptr, "127.0.0.1", 1); }, ErrorCode::InvalidHandle },
        { "Connector::Connect(Connector::_Handle*, char const*, unsigned short, int)",
            [] { return !Connector::Connect(nullptr, "127.0.0.1", 1, 10); }, ErrorCode::InvalidHandle },
        { "Connector::Connect(Connector::_Handle*, char const*, unsigned short, int, Interrupter::_Handle*)",
            [=] { return !Connector::Connect(nullptr, "127.0.0.1", 1, 10, noInterrupter); }, ErrorCode::InvalidHandle },
        { "Connector::ConnectEx(Connector::_Handle*, char const*, unsigned short, void*)",
            [=] { return !Connector::ConnectEx(nullptr, "127.0.0.1", 1, context); }, ErrorCode::InvalidHandle },
        { "Connector::ConnectEx(Connector::_Handle*, char const*, unsigned short, int, void*)",
            [=] { return !Connector::ConnectEx(nullptr, "127.0.0.1", 1, 10, context); }, ErrorCode::InvalidHandle },
        { "Connector::ConnectEx(Connector::_Handle*, char const*, unsigned short, int, Interrupter::_Handle*, void*)",
            [=] { return !Connector::ConnectEx(nullptr, "127.0.0.1", 1, 10, noInterrupter, context); },
            ErrorCode::InvalidHandle },
        { "Connector::SetOnConnected(Connector::_Handle*, void (* const&)(Connector::_Handle*, Link::_Handle*, void*), "
          "void*)",
            [] { return !Connector::SetOnConnected(nullptr, OnConnectorLink, nullptr); }, ErrorCode::InvalidHandle },
        { "Connector::SetOnConnectedEx(Connector::_Handle*, void (* const&)(Connector::_Handle*, Link::_Handle*, "
          "void*, "
          "void*), void*)",
            [] { return !Connector::SetOnConnectedEx(nullptr, OnConnectorLinkEx, nullptr); },
            ErrorCode::InvalidHandle },
        { "Connector::SetOnReceived(Connector::_Handle*, void (* const&)(Connector::_Handle*, Link::_Handle*, void*), "
          "void*)",
            [] { return !Connector::SetOnReceived(nullptr, OnConnectorLink, nullptr); }, ErrorCode::InvalidHandle },
        { "Connector::SetOnDisconnected(Connector::_Handle*, void (* const&)(Connector::_Handle*, Link::_Handle*, "
          "void*), void*)",
            [] { return !Connector::SetOnDisconnected(nullptr, OnConnectorLink, nullptr); }, ErrorCode::InvalidHandle },
        // Acceptor
        { "Acceptor::CreateHandle(System::Threading::ThreadPool::_Handle*, FilterChain::_Handle*), without a pool",
            [] { return Acceptor::CreateHandle(nullptr, nullptr) == nullptr; }, ErrorCode::Failed },
        { "Acceptor::DestroyHandle(Acceptor::_Handle*)", [] { return Acceptor::DestroyHandle(nullptr), true; },
            ErrorCode::Success },
        { "Acceptor::Start(Acceptor::_Handle*)", [] { return !Acceptor::Start(nullptr); }, ErrorCode::InvalidHandle },
        { "Acceptor::Stop(Acceptor::_Handle*)", [] { return !Acceptor::Stop(nullptr); }, ErrorCode::InvalidHandle },
        { "Acceptor::AddBinding(Acceptor::_Handle*, char const*, unsigned short, bool)",
            [] { return !Acceptor::AddBinding(nullptr, "127.0.0.1", 1, true); }, ErrorCode::InvalidHandle },
        { "Acceptor::RemoveBinding(Acceptor::_Handle*, char const*, unsigned short)",
            [] { return !Acceptor::RemoveBinding(nullptr, "127.0.0.1", 1); }, ErrorCode::InvalidHandle },
        { "Acceptor::ClearBindings(Acceptor::_Handle*)", [] { return !Acceptor::ClearBindings(nullptr); },
            ErrorCode::InvalidHandle },
        { "Acceptor::SetOnAccepted(Acceptor::_Handle*, void (* const&)(Acceptor::_Handle*, Link::_Handle*, void*), "
          "void*)",
            [] { return !Acceptor::SetOnAccepted(nullptr, OnAcceptorLink, nullptr); }, ErrorCode::InvalidHandle },
        { "Acceptor::SetOnReceived(Acceptor::_Handle*, void (* const&)(Acceptor::_Handle*, Link::_Handle*, void*), "
          "void*)",
            [] { return !Acceptor::SetOnReceived(nullptr, OnAcceptorLink, nullptr); }, ErrorCode::InvalidHandle },
        { "Acceptor::SetOnClosed(Acceptor::_Handle*, void (* const&)(Acceptor::_Handle*, Link::_Handle*, void*), "
          "void*)",
            [] { return !Acceptor::SetOnClosed(nullptr, OnAcceptorLink, nullptr); }, ErrorCode::InvalidHandle },
        // Acceptor extension
        { "Acceptor::GetListeningPort(Acceptor::_Handle*, char const*, unsigned short)",
            [] { return Acceptor::GetListeningPort(nullptr, "127.0.0.1", 0) == 0; }, ErrorCode::InvalidHandle },
    };
}

} // namespace NullHandleTesting

namespace {

using namespace NullHandleTesting;

TEST(NullHandleConnection, EveryConnectorAndAcceptorExportRefusesANullHandle)
{
    // A named local, so that it outlives the rows, whose lambdas point into it.
    NullHandleArguments arguments;
    ExpectEveryRowRefused(ConnectionRows(arguments));
}

// The two objects reach NotReady by different ways: the connector is given a null disconnect
// function, while the acceptor is never given a closed function at all. Both are otherwise set up,
// so the one absent callback is what the refusal is about.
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
    // The setters take the function pointer by const reference, so the same variable can be passed
    // again to register a null function.
    connectorCallback = nullptr;
    EXPECT_TRUE(Connector::SetOnDisconnected(connector, connectorCallback, nullptr));
    // The last error belongs to the latest call, so this covers the null registration just made;
    // the two before it are checked by their return values.
    EXPECT_EQ(Diagnostics::GetLastError(), ErrorCode::Success);
    // Nothing has to listen on port 1: the NotReady below shows that the call was refused for the
    // callback, not for a failed connection.
    EXPECT_FALSE(Connector::Connect(connector, "127.0.0.1", 1));
    EXPECT_EQ(Diagnostics::GetLastError(), ErrorCode::NotReady);

    EXPECT_TRUE(Acceptor::SetOnAccepted(acceptor, OnAcceptorLink, nullptr));
    EXPECT_TRUE(Acceptor::SetOnReceived(acceptor, OnAcceptorLink, nullptr));
    // Clearing an acceptor that has no bindings yet still counts as a success.
    EXPECT_TRUE(Acceptor::ClearBindings(acceptor));
    EXPECT_EQ(Diagnostics::GetLastError(), ErrorCode::Success);
    // Added so that Start has something to listen on, which leaves the unset closed callback as
    // its reason to refuse.
    EXPECT_TRUE(Acceptor::AddBinding(acceptor, "127.0.0.1", 1, false));
    EXPECT_FALSE(Acceptor::Start(acceptor));
    EXPECT_EQ(Diagnostics::GetLastError(), ErrorCode::NotReady);

    // The pool is destroyed last because the acceptor and the connector were both created on it.
    Acceptor::DestroyHandle(acceptor);
    Connector::DestroyHandle(connector);
    System::Threading::ThreadPool::DestroyHandle(pool);
}

} // namespace
} // namespace Halvrin::Network
