// The echo server on asio, in the two shapes its users pick.
//
// --model shared: one io_context run by all --threads threads, one acceptor, one UDP
// socket per thread. --model per-thread: one io_context per thread, each with its own
// SO_REUSEPORT acceptor and UDP socket, so a connection lives and dies on one thread.
//
// A TCP session reads into its own 64 KiB buffer and writes the bytes back with
// async_write before it reads again, so one operation at a time runs for it and no
// strand is needed even on the shared context. A UDP socket does the same with one
// datagram: receive, send it back, receive again.
#include "BenchSockets.h"
#include "ServerProcess.h"

#include <asio.hpp>

#include <array>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

namespace {

using asio::ip::tcp;
using asio::ip::udp;

constexpr std::size_t BufferSize = 65536;

class TcpSession : public std::enable_shared_from_this<TcpSession> {
public:
    explicit TcpSession(tcp::socket socket)
        : socket_(std::move(socket))
    { }

    void Start()
    {
        asio::error_code ignored;
        socket_.set_option(tcp::no_delay(true), ignored);
        Read();
    }

private:
    void Read()
    {
        socket_.async_read_some(
            asio::buffer(buffer_), [self = shared_from_this()](asio::error_code error, std::size_t got) {
                if (!error)
                    self->Write(got);
            });
    }

    void Write(std::size_t bytes)
    {
        asio::async_write(socket_, asio::buffer(buffer_.data(), bytes),
            [self = shared_from_this()](asio::error_code error, std::size_t) {
                if (!error)
                    self->Read();
            });
    }

    tcp::socket socket_;
    std::array<unsigned char, BufferSize> buffer_;
};

class TcpListener {
public:
    TcpListener(asio::io_context& context, int listenFd)
        : acceptor_(context, tcp::v4(), listenFd)
    { }

    void Accept()
    {
        acceptor_.async_accept([this](asio::error_code error, tcp::socket socket) {
            if (error == asio::error::operation_aborted)
                return;
            if (!error)
                std::make_shared<TcpSession>(std::move(socket))->Start();
            Accept();
        });
    }

private:
    tcp::acceptor acceptor_;
};

class UdpEcho {
public:
    UdpEcho(asio::io_context& context, int fd)
        : socket_(context, udp::v4(), fd)
    { }

    void Receive()
    {
        socket_.async_receive_from(asio::buffer(buffer_), sender_, [this](asio::error_code error, std::size_t got) {
            if (error == asio::error::operation_aborted)
                return;
            if (error) {
                Receive();
                return;
            }
            socket_.async_send_to(
                asio::buffer(buffer_.data(), got), sender_, [this](asio::error_code sendError, std::size_t) {
                    if (sendError != asio::error::operation_aborted)
                        Receive();
                });
        });
    }

private:
    udp::socket socket_;
    udp::endpoint sender_;
    std::array<unsigned char, BufferSize> buffer_;
};

} // namespace

int main(int argc, char** argv)
{
    HarnessServer::PrepareProcess();
    const HarnessServer::Options options = HarnessServer::ParseOptions(argc, argv, "shared|per-thread");
    const bool perThread = options.model == "per-thread";
    if (!perThread && options.model != "shared") {
        std::fprintf(stderr, "asio echo: --model shared or --model per-thread\n");
        return 2;
    }
    const unsigned int threads = options.threads;
    const std::size_t contextCount = perThread ? threads : 1;
    std::vector<std::unique_ptr<asio::io_context>> contexts;
    for (std::size_t i = 0; i < contextCount; ++i)
        contexts.push_back(std::make_unique<asio::io_context>(perThread ? 1 : static_cast<int>(threads)));

    std::vector<std::unique_ptr<TcpListener>> listeners;
    std::vector<std::unique_ptr<UdpEcho>> datagrams;
    unsigned short tcpPort = 0;
    unsigned short udpPort = 0;
    try {
        for (std::size_t i = 0; i < contextCount; ++i) {
            const int listenFd = BenchSockets::OpenTcpListener(tcpPort, perThread);
            if (listenFd < 0) {
                std::perror("asio echo: listen");
                return 1;
            }
            tcpPort = BenchSockets::LocalPort(listenFd);
            listeners.push_back(std::make_unique<TcpListener>(*contexts[i], listenFd));
        }
        for (unsigned int i = 0; i < threads; ++i) {
            const int udpFd = BenchSockets::OpenUdpSocket(udpPort, true);
            if (udpFd < 0) {
                std::perror("asio echo: udp");
                return 1;
            }
            udpPort = BenchSockets::LocalPort(udpFd);
            datagrams.push_back(std::make_unique<UdpEcho>(*contexts[i % contextCount], udpFd));
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "asio echo: %s\n", error.what());
        return 1;
    }
    for (auto& listener : listeners)
        listener->Accept();
    for (auto& datagram : datagrams)
        datagram->Receive();

    std::vector<std::thread> runners;
    for (unsigned int i = 0; i < threads; ++i)
        runners.emplace_back([&context = *contexts[i % contextCount]] {
            const auto guard = asio::make_work_guard(context);
            context.run();
        });
    HarnessServer::AnnounceReady(tcpPort, udpPort);
    HarnessServer::WaitForStop(options);
    for (auto& context : contexts)
        context->stop();
    for (auto& runner : runners)
        runner.join();
    return 0;
}
