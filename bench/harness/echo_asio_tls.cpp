// The echo server on asio over TLS: asio::ssl::stream on OpenSSL, the peer of this
// library's TLS filter. One io_context per --threads thread, each with its own
// SO_REUSEPORT acceptor, so a connection lives and dies on one thread; one ssl::context
// for all of them, set up before the threads start and only read afterwards (OpenSSL
// shares a context between threads).
//
// A session shakes hands, then reads into its own 64 KiB buffer and writes the bytes
// back with async_write before it reads again, as the plain asio server does. The
// peer's close_notify is answered with the server's own (async_shutdown), as the
// library's filter does by default. TCP only: UDP is not served.
//
//   harness_echo_asio_tls --tls CERT KEY [--threads N] [--max-seconds N]
#include "BenchSockets.h"
#include "ServerProcess.h"

#include <asio.hpp>
#include <asio/ssl.hpp>

#include <array>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

namespace {

using asio::ip::tcp;
using TlsStream = asio::ssl::stream<tcp::socket>;

constexpr std::size_t BufferSize = 65536;

class TlsSession : public std::enable_shared_from_this<TlsSession> {
public:
    TlsSession(tcp::socket socket, asio::ssl::context& context)
        : stream_(std::move(socket), context)
    { }

    void Start()
    {
        asio::error_code ignored;
        stream_.lowest_layer().set_option(tcp::no_delay(true), ignored);
        stream_.async_handshake(asio::ssl::stream_base::server, [self = shared_from_this()](asio::error_code error) {
            if (!error)
                self->Read();
        });
    }

private:
    void Read()
    {
        stream_.async_read_some(
            asio::buffer(buffer_), [self = shared_from_this()](asio::error_code error, std::size_t got) {
                if (!error)
                    self->Write(got);
                else if (error == asio::error::eof)
                    self->stream_.async_shutdown([self](asio::error_code) {});
            });
    }

    void Write(std::size_t bytes)
    {
        asio::async_write(stream_, asio::buffer(buffer_.data(), bytes),
            [self = shared_from_this()](asio::error_code error, std::size_t) {
                if (!error)
                    self->Read();
            });
    }

    TlsStream stream_;
    std::array<unsigned char, BufferSize> buffer_;
};

class TlsListener {
public:
    TlsListener(asio::io_context& io, asio::ssl::context& context, int listenFd)
        : acceptor_(io, tcp::v4(), listenFd)
        , context_(context)
    { }

    void Accept()
    {
        acceptor_.async_accept([this](asio::error_code error, tcp::socket socket) {
            if (error == asio::error::operation_aborted)
                return;
            if (!error)
                std::make_shared<TlsSession>(std::move(socket), context_)->Start();
            Accept();
        });
    }

private:
    tcp::acceptor acceptor_;
    asio::ssl::context& context_;
};

} // namespace

int main(int argc, char** argv)
{
    HarnessServer::PrepareProcess();
    const HarnessServer::Options options = HarnessServer::ParseOptions(argc, argv, "", true);
    if (options.tlsCertificate.empty()) {
        std::fprintf(stderr, "asio TLS echo: --tls CERT KEY is needed\n");
        return 2;
    }
    const unsigned int threads = options.threads;
    std::vector<std::unique_ptr<asio::io_context>> contexts;
    for (unsigned int i = 0; i < threads; ++i)
        contexts.push_back(std::make_unique<asio::io_context>(1));

    asio::ssl::context tls(asio::ssl::context::tls_server);
    std::vector<std::unique_ptr<TlsListener>> listeners;
    unsigned short tcpPort = 0;
    try {
        tls.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_compression);
        tls.use_certificate_chain_file(options.tlsCertificate);
        tls.use_private_key_file(options.tlsKey, asio::ssl::context::pem);
        for (unsigned int i = 0; i < threads; ++i) {
            const int listenFd = BenchSockets::OpenTcpListener(tcpPort, true);
            if (listenFd < 0) {
                std::perror("asio TLS echo: listen");
                return 1;
            }
            tcpPort = BenchSockets::LocalPort(listenFd);
            listeners.push_back(std::make_unique<TlsListener>(*contexts[i], tls, listenFd));
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "asio TLS echo: %s\n", error.what());
        return 1;
    }
    for (auto& listener : listeners)
        listener->Accept();

    std::vector<std::thread> runners;
    for (unsigned int i = 0; i < threads; ++i)
        runners.emplace_back([&context = *contexts[i]] {
            const auto guard = asio::make_work_guard(context);
            context.run();
        });
    HarnessServer::AnnounceReady(tcpPort, 0);
    HarnessServer::WaitForStop(options);
    for (auto& context : contexts)
        context->stop();
    for (auto& runner : runners)
        runner.join();
    return 0;
}
