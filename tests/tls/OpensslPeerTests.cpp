// The TLS filter against the openssl command: `openssl s_client` talks to the
// library's server and `openssl s_server` to the library's client, in both versions,
// with data both ways and a close_notify that ends each run.
#include <gtest/gtest.h>

#include <openssl/x509_vfy.h>

#include <ostream>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "FreePort.h"
#include "Network/Link.h"
#include "Network/Tls.h"
#include "TestCertificates.h"
#include "TlsLibraryEnd.h"
#include "TlsPeers.h"

namespace Halvrin::Testing::Tls {
namespace {

using Net::Tls::Role;
using Net::Tls::Version;

struct OpensslVersionCase {
    const char* name;
    Version version;
    const char* option; // of s_client and s_server
    const char* spoken;
};

void PrintTo(const OpensslVersionCase& versionCase, std::ostream* out)
{
    *out << versionCase.name;
}

const OpensslVersionCase OpensslVersions[] = {
    { "Tls12", Version::Tls12, "-tls1_2", "TLSv1.2" },
    { "Tls13", Version::Tls13, "-tls1_3", "TLSv1.3" },
};

class OpensslPeer : public ::testing::TestWithParam<OpensslVersionCase> {
protected:
    void SetUp() override { ASSERT_TRUE(certificates_.Ready()) << "the test certificates cannot be made"; }
    TestCertificates certificates_;
};

// s_client verifies the library's server, sends a line, reads the echo, and on the end
// of its input closes with close_notify, which the library reads as the end.
TEST_P(OpensslPeer, ClientTalksToTheLibrarysServerAndEndsWithCloseNotify)
{
    TlsLibraryEnd server(Role::Server, [&](Net::Tls::_Config* config) {
        ASSERT_TRUE(Net::Tls::SetCertificateChainFile(config, certificates_.ServerChainFile().c_str()));
        ASSERT_TRUE(Net::Tls::SetPrivateKeyFile(config, certificates_.ServerKeyFile().c_str()));
        ASSERT_TRUE(Net::Tls::SetAlpnProtocols(config, "h2,http/1.1"));
    });
    ASSERT_TRUE(server.Ready()) << server.Problem();
    auto peer = StartOpenssl({ "s_client", "-connect", "127.0.0.1:" + std::to_string(server.Port()), "-quiet",
        "-no_ign_eof", "-CAfile", certificates_.CaFile(), "-verify_return_error", "-verify_hostname", "localhost",
        "-servername", "localhost", "-alpn", "http/1.1", GetParam().option });
    const std::string line = "a line through s_client\n";
    ASSERT_TRUE(peer->Write(line));
    EXPECT_EQ(peer->ReadBytes(line.size()), line);
    peer->CloseInput();
    EXPECT_EQ(peer->WaitForExit(), 0);
    ASSERT_TRUE(server.WaitForClosed());
    const LinkRecord record = server.Record();
    EXPECT_TRUE(record.opened);
    EXPECT_EQ(record.version, GetParam().spoken);
    EXPECT_EQ(record.alpn, "http/1.1");
    EXPECT_TRUE(record.peerClosedCleanly);
    EXPECT_TRUE(record.peerEnded);
    EXPECT_EQ(record.failure, "");
}

// The library's client verifies s_server, sends a line that s_server prints, reads a
// line typed into s_server, and closes with close_notify, after which s_server ends.
TEST_P(OpensslPeer, ServerTalksToTheLibrarysClientAndEndsOnItsCloseNotify)
{
    TlsLibraryEnd client(Role::Client, [&](Net::Tls::_Config* config) {
        ASSERT_TRUE(Net::Tls::SetTrustedCaFile(config, certificates_.CaFile().c_str()));
        ASSERT_TRUE(Net::Tls::SetServerName(config, "localhost"));
    });
    ASSERT_TRUE(client.Ready()) << client.Problem();
    // s_server says nothing once it listens in its quiet mode: the client tries until
    // the port takes the connection. Another program may take the probed port first,
    // and then a new one is probed.
    std::unique_ptr<ChildProcess> peer;
    bool connected = false;
    for (int attempt = 0; attempt < 5 && !connected; ++attempt) {
        const unsigned short port = FreeLoopbackPort();
        ASSERT_NE(port, 0);
        peer = StartOpenssl(
            { "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert", certificates_.ServerChainFile(),
                "-key", certificates_.ServerKeyFile(), "-naccept", "1", "-quiet", GetParam().option });
        connected = Eventually([&] { return client.Connect(port); }, Limit(std::chrono::milliseconds(5000)));
    }
    ASSERT_TRUE(connected) << "s_server did not start";
    ASSERT_TRUE(client.WaitForOpened());
    const LinkRecord record = client.Record();
    EXPECT_EQ(record.version, GetParam().spoken);
    EXPECT_EQ(record.verifyResult, X509_V_OK);
    EXPECT_NE(record.subject.find("CN=localhost"), std::string::npos) << record.subject;

    Net::Link::_Handle* link = client.FirstLink();
    const std::string toServer = "a line from the library\n";
    ASSERT_TRUE(Net::Link::Send(link, toServer.data(), static_cast<unsigned int>(toServer.size())));
    EXPECT_EQ(peer->ReadBytes(toServer.size()), toServer);
    const std::string toClient = "a line from s_server\n";
    ASSERT_TRUE(peer->Write(toClient));
    ASSERT_TRUE(client.WaitForReceived(toClient.size()));
    const std::vector<unsigned char> received = client.Received();
    EXPECT_EQ(std::string(received.begin(), received.end()), toClient);
    EXPECT_TRUE(Net::Tls::Close(link));
    EXPECT_EQ(peer->WaitForExit(), 0);
    EXPECT_TRUE(client.WaitForClosed());
    EXPECT_EQ(client.Record().failure, "");
}

// Link::Close on the library's client sends close_notify before the connection ends:
// s_server, which states what it does on its error output (merged into what the test
// reads), answers it with its own. A connection cut without one gets no answer. No
// session tickets: bytes the client never read would make its close a reset, which can
// reach s_server before it writes the answer.
TEST_P(OpensslPeer, ServerSeesCloseNotifyWhenTheLibrarysClientCallsLinkClose)
{
    TlsLibraryEnd client(Role::Client, [&](Net::Tls::_Config* config) {
        ASSERT_TRUE(Net::Tls::SetTrustedCaFile(config, certificates_.CaFile().c_str()));
        ASSERT_TRUE(Net::Tls::SetServerName(config, "localhost"));
    });
    ASSERT_TRUE(client.Ready()) << client.Problem();
    // s_server says ACCEPT once it listens; one that could not take the port (another
    // test took it first) ends without, and a new port is tried.
    std::unique_ptr<ChildProcess> peer;
    bool listening = false;
    unsigned short port = 0;
    for (int attempt = 0; attempt < 5 && !listening; ++attempt) {
        port = FreeLoopbackPort();
        ASSERT_NE(port, 0);
        peer = std::make_unique<ChildProcess>(std::vector<std::string> { "sh", "-c",
            "exec openssl s_server -accept 127.0.0.1:" + std::to_string(port) + " -cert '"
                + certificates_.ServerChainFile() + "' -key '" + certificates_.ServerKeyFile()
                + "' -naccept 1 -num_tickets 0 -state " + GetParam().option + " 2>&1" });
        listening = peer->ReadLineStartingWith("ACCEPT", Limit(std::chrono::milliseconds(5000))) != "";
    }
    ASSERT_TRUE(listening) << "s_server did not start";
    ASSERT_TRUE(client.Connect(port));
    ASSERT_TRUE(client.WaitForOpened());
    Net::Link::_Handle* link = client.FirstLink();
    const std::string toServer = "a line before the close\n";
    ASSERT_TRUE(Net::Link::Send(link, toServer.data(), static_cast<unsigned int>(toServer.size())));
    EXPECT_EQ(peer->ReadLineStartingWith("a line before"), "a line before the close");
    EXPECT_TRUE(Net::Link::Close(link));
    EXPECT_NE(peer->ReadLineStartingWith("SSL3 alert write:warning:close notify"), "");
    EXPECT_EQ(peer->WaitForExit(), 0);
    EXPECT_TRUE(client.WaitForClosed());
    EXPECT_EQ(client.Record().failure, "");
}

INSTANTIATE_TEST_SUITE_P(
    Versions, OpensslPeer, ::testing::ValuesIn(OpensslVersions), [](const auto& info) { return info.param.name; });

} // namespace
} // namespace Halvrin::Testing::Tls
