// The TLS filter against python3's ssl module: handshakes of both versions from both
// sides, with the details a program reads; 3 MB of random bytes each way; close_notify
// in each order; certificates that must be refused, with the reason; and peers that
// send garbage or stop in the middle of the handshake.
#include <gtest/gtest.h>

#include <openssl/x509_vfy.h>

#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "Network/Link.h"
#include "Network/Tls.h"
#include "System/Diagnostics.h"
#include "TestCertificates.h"
#include "TlsLibraryEnd.h"
#include "TlsPeers.h"

namespace Halvrin::Testing::Tls {
namespace {

using Net::Tls::Role;
using Net::Tls::Version;

// Runs the library's TLS filter and a python3 child process against each other and compares what
// the two sides report. A test builds a TlsLibraryEnd from a function that fills in its
// configuration, checks Ready(), starts the peer, and then uses the peer's printed lines and the
// library end's Wait calls to know when Record() and Received() can be read. Whoever listens must
// be up first: a library server's Port() goes into the python client's arguments, while a python
// server prints its port before the library's client connects. Three tables drive the
// parameterised suites: protocol versions, certificates to refuse, and peers that fail the
// handshake.
struct VersionCase {
    const char* name;
    Version version;
    const char* peerVersion;
    const char* spoken;
};

// GoogleTest finds this overload through the namespace of the type, so it must stay in the same
// namespace as VersionCase. Without it a failure message would show the struct as raw bytes.
void PrintTo(const VersionCase& versionCase, std::ostream* out)
{
    *out << versionCase.name;
}

// The three spellings in a row must mean the same version: the enum configures the library, "1.2"
// goes to the peer's --version option, and "TLSv1.2" is what the opened link must report.
const VersionCase Versions[] = {
    { "Tls12", Version::Tls12, "1.2", "TLSv1.2" },
    { "Tls13", Version::Tls13, "1.3", "TLSv1.3" },
};

// GoogleTest builds a new fixture for each test and each version, so no two tests share a
// certificate set. The set is a member and the library ends are locals of the test bodies, so its
// folder is removed only after those ends are gone.
class PythonPeer : public ::testing::TestWithParam<VersionCase> {
protected:
    // A fatal failure here makes GoogleTest skip the test body, so the bodies can use the
    // certificate files without checking Ready() on the set again.
    void SetUp() override { ASSERT_TRUE(certificates_.Ready()) << "the test certificates cannot be made"; }

    TlsLibraryEnd::Configure Server(const char* alpn = nullptr)
    {
        // Captures the fixture and the bare alpn pointer, not a copy of the text, so the text must
        // live until the configuration is filled in; the callers pass string literals. A failed
        // ASSERT inside leaves only this lambda, not the test, which is why the tests go on to
        // check Ready() on the library end.
        return [this, alpn](Net::Tls::_Config* config) {
            ASSERT_TRUE(Net::Tls::SetCertificateChainFile(config, certificates_.ServerChainFile().c_str()))
                << Net::Tls::GetConfigError(config);
            ASSERT_TRUE(Net::Tls::SetPrivateKeyFile(config, certificates_.ServerKeyFile().c_str()))
                << Net::Tls::GetConfigError(config);
            // The same version is given as both bounds, so a handshake cannot settle on the other
            // version and pass under the wrong test name.
            ASSERT_TRUE(Net::Tls::SetVersions(config, GetParam().version, GetParam().version));
            // Null leaves the protocol list unset, which differs from setting an empty one.
            if (alpn != nullptr) {
                ASSERT_TRUE(Net::Tls::SetAlpnProtocols(config, alpn));
            }
        };
    }

    TlsLibraryEnd::Configure Client(const char* alpn = nullptr)
    {
        return [this, alpn](Net::Tls::_Config* config) {
            // The test authority is made during the run and is in no system store, so without this
            // line verification would end as in the UntrustedAuthority case below.
            ASSERT_TRUE(Net::Tls::SetTrustedCaFile(config, certificates_.CaFile().c_str()))
                << Net::Tls::GetConfigError(config);
            ASSERT_TRUE(Net::Tls::SetServerName(config, "localhost"));
            ASSERT_TRUE(Net::Tls::SetVersions(config, GetParam().version, GetParam().version));
            if (alpn != nullptr) {
                ASSERT_TRUE(Net::Tls::SetAlpnProtocols(config, alpn));
            }
        };
    }

    // There is no port argument: the server reports the port it got in its first line, which
    // ConnectToPythonServer reads.
    std::vector<std::string> PythonServer(const std::string& mode)
    {
        return { "server", "--cert", certificates_.ServerChainFile(), "--key", certificates_.ServerKeyFile(),
            "--version", GetParam().peerVersion, "--mode", mode };
    }

    // Needs the port of a server that already listens, so the library end has to be built, and
    // found ready, before these arguments are.
    std::vector<std::string> PythonClient(unsigned short port, const std::string& mode)
    {
        return { "client", "--port", std::to_string(port), "--ca", certificates_.CaFile(), "--version",
            GetParam().peerVersion, "--mode", mode };
    }

    // Starts the python server and connects the library's client to it.
    std::unique_ptr<ChildProcess> ConnectToPythonServer(TlsLibraryEnd& client, std::vector<std::string> arguments)
    {
        auto peer = StartPythonPeer(arguments);
        // Waiting for this line also orders the two processes: the client does not connect before
        // the server has announced its port. "PORT 4711" gives 4711, and a line without the prefix
        // gives 0.
        const unsigned short port = PortFromLine(peer->ReadLine(), "PORT ");
        // EXPECT rather than ASSERT, because GoogleTest's fatal assertions work only in functions
        // that return void.
        EXPECT_NE(port, 0) << "the python server did not start";
        // Port 0 stops the expression before Connect is called. A true result means only that the
        // connection was handed to the pool, so callers still wait for the link to open.
        EXPECT_TRUE(port != 0 && client.Connect(port));
        return peer;
    }

    TestCertificates certificates_;
};

// The standard fixes the output of mt19937 for a given seed, so the same seed gives the same bytes
// on every run and a failure can be repeated. Each byte takes one draw and keeps its low eight
// bits.
std::vector<unsigned char> RandomBytes(std::size_t size, unsigned int seed)
{
    std::mt19937 generator(seed);
    std::vector<unsigned char> bytes(size);
    for (auto& byte : bytes)
        byte = static_cast<unsigned char>(generator());
    return bytes;
}

// A python client sends, reads the echo and then closes first: the server reads its
// close_notify as the end of the stream, answers it, and the link closes.
TEST_P(PythonPeer, ServerHandshakesEchoesAndReadsTheClientsCloseNotifyAsTheEnd)
{
    TlsLibraryEnd server(Role::Server, Server("h2,http/1.1"));
    ASSERT_TRUE(server.Ready()) << server.Problem();
    auto peer = StartPythonPeer(PythonClient(server.Port(), "hello-close"));
    EXPECT_EQ(peer->ReadLineStartingWith("END"), "END clean");
    EXPECT_TRUE(server.WaitForOpened());
    EXPECT_TRUE(server.WaitForClosed());
    // Taken after the closed callback has run, since how the link ended is recorded only there; an
    // earlier copy could lack the clean-close details.
    const LinkRecord record = server.Record();
    EXPECT_TRUE(record.opened);
    EXPECT_EQ(record.version, GetParam().spoken);
    // The server offers two protocols but the client was given no --alpn, so nothing is agreed on
    // and the handshake must still succeed.
    EXPECT_EQ(record.alpn, "");
    EXPECT_TRUE(record.peerClosedCleanly);
    EXPECT_TRUE(record.peerEnded);
    EXPECT_EQ(record.failure, "");
    // Received() returns a new vector at each call, so it is kept in a variable: begin() and end()
    // taken from two calls would belong to different vectors.
    const std::vector<unsigned char> received = server.Received();
    EXPECT_EQ(std::string(received.begin(), received.end()), "hello");
}

TEST_P(PythonPeer, ServerAgreesOnTheApplicationProtocolItPrefers)
{
    TlsLibraryEnd server(Role::Server, Server("h2,http/1.1"));
    ASSERT_TRUE(server.Ready()) << server.Problem();
    std::vector<std::string> arguments = PythonClient(server.Port(), "hello-close");
    // The client puts http/1.1 before h2 and the server h2 before http/1.1. The expected h2
    // therefore shows that the server's order decides; by the client's order the answer would be
    // http/1.1. The unknown name in front must be passed over, not end the handshake.
    arguments.insert(arguments.end(), { "--alpn", "x-unknown,http/1.1,h2" });
    auto peer = StartPythonPeer(arguments);
    EXPECT_EQ(peer->ReadLineStartingWith("HANDSHAKE"), std::string("HANDSHAKE ") + GetParam().spoken + " h2");
    EXPECT_EQ(peer->ReadLineStartingWith("END"), "END clean");
    ASSERT_TRUE(server.WaitForOpened());
    EXPECT_EQ(server.Record().alpn, "h2");
}

// The library's client verifies the python server, sends, reads the echo and closes
// first with close_notify, which python reads as a clean end.
TEST_P(PythonPeer, ClientVerifiesTheServerAndClosesFirstWithCloseNotify)
{
    TlsLibraryEnd client(Role::Client, Client("h2"));
    ASSERT_TRUE(client.Ready()) << client.Problem();
    std::vector<std::string> arguments = PythonServer("echo");
    arguments.insert(arguments.end(), { "--alpn", "h2" });
    auto peer = ConnectToPythonServer(client, arguments);
    ASSERT_TRUE(client.WaitForOpened());
    const LinkRecord record = client.Record();
    EXPECT_EQ(record.version, GetParam().spoken);
    EXPECT_EQ(record.alpn, "h2");
    EXPECT_NE(record.subject.find("CN=localhost"), std::string::npos) << record.subject;
    // The record starts at -1 and X509_V_OK is 0, so this passes only if a verification result was
    // really stored.
    EXPECT_EQ(record.verifyResult, X509_V_OK);

    Net::Link::_Handle* link = client.FirstLink();
    ASSERT_TRUE(Net::Link::Send(link, "hello", 5));
    // The whole echo must be back before the close, so that what follows tests the order of
    // closing and not data still on its way.
    ASSERT_TRUE(client.WaitForReceived(5));
    EXPECT_TRUE(Net::Tls::Close(link));
    EXPECT_EQ(peer->ReadLineStartingWith("EOF"), "EOF clean");
    EXPECT_EQ(peer->ReadLineStartingWith("END"), "END clean");
    EXPECT_TRUE(client.WaitForClosed());
    EXPECT_EQ(client.Record().failure, "");
}

// The library's server closes first: python reads close_notify as the end, answers.
TEST_P(PythonPeer, ServerClosesFirstWithCloseNotify)
{
    TlsLibraryEnd server(Role::Server, Server());
    ASSERT_TRUE(server.Ready()) << server.Problem();
    auto peer = StartPythonPeer(PythonClient(server.Port(), "hello-wait"));
    ASSERT_TRUE(server.WaitForReceived(5));
    // The echo was queued before the close, so it leaves first.
    EXPECT_TRUE(Net::Tls::Close(server.FirstLink()));
    EXPECT_EQ(peer->ReadLineStartingWith("EOF"), "EOF clean");
    EXPECT_EQ(peer->ReadLineStartingWith("END"), "END clean");
    EXPECT_TRUE(server.WaitForClosed());
    EXPECT_EQ(server.Record().failure, "");
}

// Link::Close, not only Tls::Close, ends the stream with close_notify: python reads a
// clean end, not a truncation, from either side of the library.
TEST_P(PythonPeer, ServerLinkCloseSendsCloseNotifyBeforeTheConnectionEnds)
{
    TlsLibraryEnd server(Role::Server, Server());
    ASSERT_TRUE(server.Ready()) << server.Problem();
    auto peer = StartPythonPeer(PythonClient(server.Port(), "hello-wait"));
    ASSERT_TRUE(server.WaitForReceived(5));
    EXPECT_TRUE(Net::Link::Close(server.FirstLink()));
    EXPECT_EQ(peer->ReadLineStartingWith("EOF"), "EOF clean");
    EXPECT_TRUE(server.WaitForClosed());
    EXPECT_EQ(server.Record().failure, "");
}

TEST_P(PythonPeer, ClientLinkCloseSendsCloseNotifyBeforeTheConnectionEnds)
{
    TlsLibraryEnd client(Role::Client, Client());
    ASSERT_TRUE(client.Ready()) << client.Problem();
    auto peer = ConnectToPythonServer(client, PythonServer("echo"));
    ASSERT_TRUE(client.WaitForOpened());
    Net::Link::_Handle* link = client.FirstLink();
    ASSERT_TRUE(Net::Link::Send(link, "hello", 5));
    ASSERT_TRUE(client.WaitForReceived(5));
    EXPECT_TRUE(Net::Link::Close(link));
    EXPECT_EQ(peer->ReadLineStartingWith("EOF"), "EOF clean");
    EXPECT_TRUE(client.WaitForClosed());
    EXPECT_EQ(client.Record().failure, "");
}

// Half-closed: the server's close_notify ends python's stream, python answers with its
// own, and the link, which had ended sending, closes on it.
TEST_P(PythonPeer, ServerShutsItsSendingSideDownAndClosesOnThePeersAnswer)
{
    TlsLibraryEnd server(Role::Server, Server());
    ASSERT_TRUE(server.Ready()) << server.Problem();
    auto peer = StartPythonPeer(PythonClient(server.Port(), "hello-wait"));
    ASSERT_TRUE(server.WaitForReceived(5));
    EXPECT_TRUE(Net::Tls::ShutdownSend(server.FirstLink()));
    EXPECT_FALSE(Net::Tls::Close(server.FirstLink())) << "close_notify went out twice";
    // Read straight after the refused Close, before another library call is made, because it tells
    // of the last error only.
    EXPECT_EQ(System::Diagnostics::GetLastError(), Net::ErrorCode::NotStarted);
    EXPECT_EQ(peer->ReadLineStartingWith("EOF"), "EOF clean");
    EXPECT_EQ(peer->ReadLineStartingWith("END"), "END clean");
    ASSERT_TRUE(server.WaitForClosed());
    EXPECT_TRUE(server.Record().peerClosedCleanly);
    EXPECT_EQ(server.Record().failure, "");
}

// 3145728 bytes, which fills 192 TLS records of the largest plaintext size, 16384 bytes.
constexpr std::size_t BulkSize = 3 * 1024 * 1024;

TEST_P(PythonPeer, ServerEchoesThreeMegabytesOfRandomBytesIntact)
{
    TlsLibraryEnd server(Role::Server, Server());
    ASSERT_TRUE(server.Ready()) << server.Problem();
    std::vector<std::string> arguments = PythonClient(server.Port(), "bulk");
    arguments.insert(arguments.end(), { "--bytes", std::to_string(BulkSize), "--seed", "7" });
    auto peer = StartPythonPeer(arguments);
    // This one line gets a limit of its own, 60 seconds, because the peer prints it only once the
    // bulk exchange is over.
    EXPECT_EQ(peer->ReadLineStartingWith("BULK", Limit(std::chrono::milliseconds(60000))), "BULK ok");
    EXPECT_EQ(peer->ReadLineStartingWith("END"), "END clean");
    EXPECT_TRUE(server.WaitForClosed());
    // This side checks only the count; that the bytes came back unchanged rests on the peer's
    // "BULK ok".
    EXPECT_EQ(server.Received().size(), BulkSize);
}

TEST_P(PythonPeer, ClientSendsThreeMegabytesOfRandomBytesAndGetsThemBackIntact)
{
    TlsLibraryEnd client(Role::Client, Client());
    ASSERT_TRUE(client.Ready()) << client.Problem();
    auto peer = ConnectToPythonServer(client, PythonServer("echo"));
    ASSERT_TRUE(client.WaitForOpened());
    const std::vector<unsigned char> sent = RandomBytes(BulkSize, 11);
    Net::Link::_Handle* link = client.FirstLink();
    // In pieces of several sizes, so records and sends are cut in different places.
    const std::size_t pieces[] = { 1, 1000, 16384, 16385, 65536, 100000 };
    // The sizes repeat in a cycle of 199306 bytes. Fifteen cycles leave 156138 bytes; the next
    // five pieces take 99306 of them, and the last piece is cut from 100000 to the remaining
    // 56832. That makes 96 sends. 16384 fills one TLS record exactly, and 16385 needs a second
    // record for a single byte.
    std::size_t offset = 0;
    for (std::size_t i = 0; offset < sent.size(); ++i) {
        const std::size_t size = std::min(pieces[i % std::size(pieces)], sent.size() - offset);
        ASSERT_TRUE(Net::Link::Send(link, sent.data() + offset, static_cast<unsigned int>(size)));
        offset += size;
    }
    ASSERT_TRUE(client.WaitForReceived(BulkSize));
    // WaitForReceived returns once at least BulkSize bytes are in. The vector comparison covers
    // the length too, so surplus bytes fail here as well as changed ones.
    EXPECT_TRUE(client.Received() == sent) << "the echo differs from what was sent";
    EXPECT_TRUE(Net::Tls::Close(link));
    EXPECT_EQ(peer->ReadLineStartingWith("EOF"), "EOF clean");
    EXPECT_TRUE(client.WaitForClosed());
}

// The name field becomes the end of the test's name, as in
// Versions/PythonPeer.ServerClosesFirstWithCloseNotify/Tls12, so names in the table must be unique
// and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Versions, PythonPeer, ::testing::ValuesIn(Versions), [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------------------
// Certificates the client must refuse

struct RefusalCase {
    const char* name;
    bool expired; // the server presents the expired certificate
    const char* serverName; // what the client checks
    bool trustAuthority; // the client trusts the test authority (else the system's store)
    long verifyResult; // its text is in the failure reason, beside OpenSSL's own
};

void PrintTo(const RefusalCase& refusal, std::ostream* out)
{
    *out << refusal.name;
}

const RefusalCase Refusals[] = {
    { "WrongHostName", false, "other.example", true, X509_V_ERR_HOSTNAME_MISMATCH },
    // The server sends its authority along, which nobody trusts here.
    { "UntrustedAuthority", false, "localhost", false, X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN },
    { "Expired", true, "localhost", true, X509_V_ERR_CERT_HAS_EXPIRED },
    { "WrongAddress", false, "127.0.0.2", true, X509_V_ERR_IP_ADDRESS_MISMATCH },
};

class RefusedCertificate : public ::testing::TestWithParam<RefusalCase> {
protected:
    TestCertificates certificates_;
};

TEST_P(RefusedCertificate, ClosesTheLinkBeforeTheProgramHearsOfItAndTellsWhy)
{
    ASSERT_TRUE(certificates_.Ready());
    const RefusalCase& refusal = GetParam();
    TlsLibraryEnd client(Role::Client, [&](Net::Tls::_Config* config) {
        // Leaving the authority out keeps the system's store, where an authority made by this run
        // cannot be.
        if (refusal.trustAuthority) {
            ASSERT_TRUE(Net::Tls::SetTrustedCaFile(config, certificates_.CaFile().c_str()));
        }
        ASSERT_TRUE(Net::Tls::SetServerName(config, refusal.serverName));
    });
    ASSERT_TRUE(client.Ready()) << client.Problem();
    auto peer = StartPythonPeer({ "server", "--cert",
        refusal.expired ? certificates_.ExpiredChainFile() : certificates_.ServerChainFile(), "--key",
        refusal.expired ? certificates_.ExpiredKeyFile() : certificates_.ServerKeyFile(), "--mode", "echo" });
    const unsigned short port = PortFromLine(peer->ReadLine(), "PORT ");
    ASSERT_NE(port, 0);
    ASSERT_TRUE(client.Connect(port));
    ASSERT_TRUE(client.WaitForFailed());
    const LinkRecord record = client.Record();
    EXPECT_FALSE(record.opened);
    // The first link is stored by the opened callback, so null here means that callback never ran.
    EXPECT_EQ(client.FirstLink(), nullptr) << "the program was told of a refused link";
    EXPECT_EQ(record.verifyResult, refusal.verifyResult);
    EXPECT_NE(record.failure.find("certificate verify failed"), std::string::npos) << record.failure;
    // The reason must hold OpenSSL's general message and also the text for this exact code, so a
    // refusal for some other cause does not pass.
    EXPECT_NE(record.failure.find(X509_verify_cert_error_string(refusal.verifyResult)), std::string::npos)
        << record.failure;
    // The server hears of the refusal through the alert.
    EXPECT_EQ(peer->ReadLineStartingWith("ERROR").rfind("ERROR SSLError", 0), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Certificates, RefusedCertificate, ::testing::ValuesIn(Refusals), [](const auto& info) { return info.param.name; });

// The one way around verification: the link opens, and the result still tells.
TEST(InsecureClient, AcceptsAnUntrustedServerAndStillReportsTheVerificationResult)
{
    TestCertificates certificates;
    ASSERT_TRUE(certificates.Ready());
    TlsLibraryEnd client(Role::Client, [](Net::Tls::_Config* config) {
        ASSERT_TRUE(Net::Tls::SetInsecureNoVerification(config, true));
        // The name matches the certificate and no authority is trusted, so the untrusted chain is
        // the one fault left to report.
        ASSERT_TRUE(Net::Tls::SetServerName(config, "localhost"));
    });
    ASSERT_TRUE(client.Ready()) << client.Problem();
    auto peer = StartPythonPeer({ "server", "--cert", certificates.ServerChainFile(), "--key",
        certificates.ServerKeyFile(), "--mode", "echo" });
    const unsigned short port = PortFromLine(peer->ReadLine(), "PORT ");
    ASSERT_NE(port, 0);
    ASSERT_TRUE(client.Connect(port));
    ASSERT_TRUE(client.WaitForOpened());
    EXPECT_EQ(client.Record().verifyResult, X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN);
}

// ---------------------------------------------------------------------------------------
// Peers that do not speak TLS

struct HostilePeerCase {
    const char* name;
    const char* mode; // of tls_peer.py raw
    // An empty reason is found in any string at position 0, so for the Garbage row the check that
    // the failure text is not empty is the one that counts.
    const char* reason; // in the failure reason
};

void PrintTo(const HostilePeerCase& peer, std::ostream* out)
{
    *out << peer.name;
}

const HostilePeerCase HostilePeers[] = {
    // OpenSSL names the record it could not read; the words differ with what came.
    { "Garbage", "garbage", "" },
    { "StopsHalfWay", "stall", "the handshake did not complete within 300 ms" },
    { "EndsHalfWay", "hangup", "the connection ended before the handshake completed" },
};

class HostilePeer : public ::testing::TestWithParam<HostilePeerCase> {
protected:
    TestCertificates certificates_;
};

TEST_P(HostilePeer, IsClosedWithAReasonAndNeverReachesTheProgram)
{
    ASSERT_TRUE(certificates_.Ready());
    TlsLibraryEnd server(Role::Server, [&](Net::Tls::_Config* config) {
        ASSERT_TRUE(Net::Tls::SetCertificateChainPem(config, certificates_.ServerChainPem().data(),
            static_cast<unsigned int>(certificates_.ServerChainPem().size())))
            << Net::Tls::GetConfigError(config);
        ASSERT_TRUE(Net::Tls::SetPrivateKeyPem(config, certificates_.ServerKeyPem().data(),
            static_cast<unsigned int>(certificates_.ServerKeyPem().size())))
            << Net::Tls::GetConfigError(config);
        // In milliseconds. The StopsHalfWay row expects "300 ms" in the failure text, so the two
        // must be changed together.
        ASSERT_TRUE(Net::Tls::SetHandshakeTimeLimit(config, 300));
    });
    ASSERT_TRUE(server.Ready()) << server.Problem();
    auto peer = StartPythonPeer({ "raw", "--port", std::to_string(server.Port()), "--mode", GetParam().mode });
    // The peer has sent its bytes by now, so the failure awaited next comes from handling them or
    // from the silence or hang-up after them.
    EXPECT_EQ(peer->ReadLine(), "SENT");
    ASSERT_TRUE(server.WaitForFailed());
    // The link is closed: the peer reads the end of its connection.
    EXPECT_EQ(peer->ReadLineStartingWith("CLOSED").rfind("CLOSED", 0), 0u);
    const LinkRecord record = server.Record();
    EXPECT_FALSE(record.opened);
    EXPECT_EQ(server.FirstLink(), nullptr);
    EXPECT_FALSE(record.failure.empty());
    EXPECT_NE(record.failure.find(GetParam().reason), std::string::npos) << record.failure;
}

INSTANTIATE_TEST_SUITE_P(
    Peers, HostilePeer, ::testing::ValuesIn(HostilePeers), [](const auto& info) { return info.param.name; });

} // namespace
} // namespace Halvrin::Testing::Tls
