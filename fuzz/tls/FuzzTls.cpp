// fuzz_tls: an input is what a peer sends to a TLS link, cut into the receives that
// carry it, and fed to the session that the TLS filter runs per link, as the filter
// feeds it: every receive written in, the handshake moved on until it completes, then
// every record decrypted, and what the session makes for the peer taken out.
//
// The first byte picks the side and the moment: a server before its handshake (the
// input is a client's hello and what follows), a client that has sent its hello, or
// either of them after a real handshake with the other side in memory (the input
// then comes where records of data are expected). The rest is a sequence of receives,
// each a length byte and that many bytes. A session must never read past what it was
// given, crash, or report data after it failed or after the peer closed.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "Session.h"
#include "TestCertificates.h"
#include "TlsConfig.h"
#include "support/InputReader.h"

namespace {

using Halvrin::Network::Tls::Role;
using Halvrin::Network::Tls::Impl::Config;
using Halvrin::Network::Tls::Impl::Session;
using Halvrin::Network::Tls::Impl::SessionSettings;

void Require(bool condition, const char* what)
{
    if (!condition) {
        std::fprintf(stderr, "fuzz_tls: %s\n", what);
        std::abort();
    }
}

// The two configurations, made once: a server with a certificate made at start, a
// client that trusts its authority.
struct Contexts {
    Contexts()
    {
        std::string reason;
        server.reset(Config::Create(Role::Server, reason));
        client.reset(Config::Create(Role::Client, reason));
        Require(server && client && certificates.Ready(), "no configurations");
        Require(server->SetCertificateChainPem(certificates.ServerChainPem().data(),
                    static_cast<unsigned int>(certificates.ServerChainPem().size()))
                && server->SetPrivateKeyPem(
                    certificates.ServerKeyPem().data(), static_cast<unsigned int>(certificates.ServerKeyPem().size()))
                && client->SetTrustedCaFile(certificates.CaFile().c_str()),
            "the certificates cannot be used");
        client->SetServerName("localhost");
        Require(server->ReadyForFilter() && client->ReadyForFilter(), "the configurations are not complete");
    }
    Halvrin::Testing::Tls::TestCertificates certificates;
    std::unique_ptr<Config> server;
    std::unique_ptr<Config> client;
};

Contexts& GetContexts()
{
    static Contexts contexts;
    return contexts;
}

std::unique_ptr<Session> MakeSession(bool server)
{
    Contexts& contexts = GetContexts();
    SessionSettings settings;
    settings.server = server;
    settings.verifyPeer = !server;
    settings.serverName = "localhost";
    settings.alpnWire = server ? "" : std::string("\x02h2", 3);
    std::string reason;
    std::unique_ptr<Session> session(
        Session::Create((server ? contexts.server : contexts.client)->Context(), settings, reason));
    Require(session != nullptr, "no session");
    return session;
}

// Moves what `from` has for its peer into `to`.
void Carry(Session& from, Session& to)
{
    std::vector<char> bytes(from.PendingOutput());
    if (bytes.empty())
        return;
    const unsigned int taken = from.TakeOutput(bytes.data(), static_cast<unsigned int>(bytes.size()));
    Require(taken == bytes.size(), "the output was not taken whole");
    Require(to.Feed(bytes.data(), taken), "feeding failed");
}

// A complete handshake between two sessions in memory; the one under test is returned
// established, the other thrown away.
std::unique_ptr<Session> Established(bool server)
{
    std::unique_ptr<Session> client = MakeSession(false);
    std::unique_ptr<Session> serverSide = MakeSession(true);
    for (int round = 0; round < 8 && !(client->Established() && serverSide->Established()); ++round) {
        client->Handshake();
        Carry(*client, *serverSide);
        serverSide->Handshake();
        Carry(*serverSide, *client);
    }
    Require(client->Established() && serverSide->Established(), "the handshake in memory did not complete");
    return server ? std::move(serverSide) : std::move(client);
}

// What the filter does with one receive.
void Receive(Session& session, const std::string& bytes)
{
    if (session.Failed() || session.PeerClosed())
        return;
    Require(session.Feed(bytes.data(), static_cast<unsigned int>(bytes.size())), "feeding failed");
    if (!session.Established()) {
        if (session.Handshake() != Session::Progress::Established)
            return;
    }
    std::vector<char> plain(bytes.size() + 16 * 1024 + 2048);
    for (;;) {
        unsigned int got = 0;
        const Session::ReadResult result = session.Read(plain.data(), static_cast<unsigned int>(plain.size()), got);
        if (result == Session::ReadResult::Data) {
            Require(got > 0 && got <= plain.size(), "a read gave more than it was asked for");
            continue;
        }
        Require(got == 0, "a read that gave no data reported bytes");
        if (result == Session::ReadResult::Failed)
            Require(!session.FailureReason().empty(), "a failure without a reason");
        break;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    Halvrin::Fuzzing::InputReader input(data, size);
    const std::uint8_t mode = input.Byte();
    const bool server = (mode & 1) == 0;
    const bool afterHandshake = (mode & 2) != 0;
    std::unique_ptr<Session> session = afterHandshake ? Established(server) : MakeSession(server);
    if (!afterHandshake && !server) {
        // A client has sent its hello before anything comes back.
        Require(session->Handshake() == Session::Progress::InProgress, "a client's hello failed");
    }
    while (!input.Empty()) {
        const std::string bytes = input.Bytes(input.Byte());
        Receive(*session, bytes);
        // Whatever it made for the peer (its handshake, an alert) goes out.
        std::vector<char> output(session->PendingOutput());
        if (!output.empty())
            session->TakeOutput(output.data(), static_cast<unsigned int>(output.size()));
        if (session->Established() && !session->Failed() && (mode & 4) != 0) {
            // Sometimes the program sends, and closes, in between.
            session->Write("data", 4);
            if ((mode & 8) != 0)
                session->SendCloseNotify();
        }
    }
    Require(!(session->Failed() && session->FailureReason().empty()), "a failure without a reason");
    return 0;
}
