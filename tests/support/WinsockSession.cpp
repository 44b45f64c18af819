// Windows Sockets must be started by each program that uses it. The network library
// starts it when its DLL is loaded, but most tests use the sockets themselves, or link
// the library's code statically, where no DLL entry runs: every test program starts
// Windows Sockets before its first test and cleans it up after its last. The socket
// layer on Linux needs no start-up, and its tests do without.
#if defined(_WIN32)
#include <gtest/gtest.h>

#include "Platform/Sockets.h"

namespace Halvrin::Testing {
namespace {

namespace Sockets = ::Halvrin::Platform::Sockets;

class WinsockSession : public ::testing::Environment {
public:
    void SetUp() override
    {
        Sockets::WSADATA data {};
        ASSERT_EQ(Sockets::WSAStartup(0x0202, &data), 0) << "Windows Sockets did not start";
        started_ = true;
    }
    void TearDown() override
    {
        if (started_)
            Sockets::WSACleanup();
        started_ = false;
    }

private:
    bool started_ = false;
};

// GoogleTest owns the environment once it is added.
[[maybe_unused]] ::testing::Environment* const session = ::testing::AddGlobalTestEnvironment(new WinsockSession);

} // namespace
} // namespace Halvrin::Testing
#endif
