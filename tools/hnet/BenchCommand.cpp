// hnet bench: load against the embedded echo server or a given one.
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "Address.h"
#include "Arguments.h"
#include "BenchConnRate.h"
#include "BenchStreamClients.h"
#include "BenchUdp.h"
#include "Commands.h"
#include "ErrorNames.h"
#include "ProgressPrinter.h"
#include "Signals.h"
#include "System/ThreadPool.h"
#include "TcpEchoServer.h"
#include "UdpEchoServer.h"

namespace Hnet {
namespace {

namespace ThreadPool = Halvrin::System::Threading::ThreadPool;
using Clock = std::chrono::steady_clock;

constexpr const char* Usage = R"(usage: hnet bench [--mode MODE] [--links N] [--size S] [--seconds T]
                  [--threads N] [--target HOST:PORT] [--json]

Puts load on an echo server, hnet's own on 127.0.0.1 unless --target names one, and
checks every byte that comes back. Shows a progress line while it runs and a table
at the end (or one JSON object with --json). Exits with status 0 when every echo
matched, 1 otherwise. Ctrl-C ends the run early, with its result.

  --mode MODE          pingpong   one message in flight per link (latency)
                       pipeline   16 messages in flight per link
                       bulk       about 1 MiB in flight per link (throughput)
                       connrate   connect, echo one message, close, again
                       udp        one datagram in flight per link
                       (default pingpong)
  --links N            links (connrate: parallel connectors), 1 to 10000 (default 4)
  --size S             message size in bytes, K/M suffixes allowed (default 64,
                       bulk 64K; udp from 8 to 65507)
  --seconds T          duration (default 5)
  --threads N          threads of the pool, 0 for one per processor (default 0)
  --target HOST:PORT   an echo server to load instead of the embedded one
  --json               print the result as JSON
  --help               this text
)";

bool KnownMode(const std::string& mode)
{
    return mode == "pingpong" || mode == "pipeline" || mode == "bulk" || mode == "connrate" || mode == "udp";
}

BenchSettings ReadSettings(ArgumentReader& arguments, bool& help)
{
    BenchSettings settings;
    settings.mode = "pingpong";
    settings.links = 4;
    settings.seconds = 5;
    std::string size;
    std::string target;
    while (arguments.Next()) {
        if (arguments.IsHelp()) {
            help = true;
            return settings;
        }
        const std::string& name = arguments.Name();
        if (name == "--mode") {
            settings.mode = arguments.Value();
            if (!KnownMode(settings.mode))
                throw UsageError(
                    "--mode expects pingpong, pipeline, bulk, connrate or udp, got '" + settings.mode + "'");
        } else if (name == "--links") {
            settings.links = static_cast<unsigned int>(ParseWhole("--links", arguments.Value(), 1, 10000));
        } else if (name == "--size") {
            size = arguments.Value();
        } else if (name == "--seconds") {
            settings.seconds = ParseSeconds("--seconds", arguments.Value(), 0.1, 86400);
        } else if (name == "--threads") {
            settings.threads = static_cast<unsigned int>(ParseWhole("--threads", arguments.Value(), 0, 256));
        } else if (name == "--target") {
            target = arguments.Value();
        } else if (name == "--json") {
            arguments.ExpectNoValue();
            settings.json = true;
        } else if (arguments.IsOption()) {
            throw UsageError("unknown option " + arguments.Current());
        } else {
            throw UsageError("takes no positional argument, got '" + arguments.Current() + "'");
        }
    }
    const bool udp = settings.mode == "udp";
    if (size.empty())
        settings.size = settings.mode == "bulk" ? 64 * 1024 : 64;
    else
        settings.size = static_cast<unsigned int>(
            ParseByteCount("--size", size, udp ? UdpHeaderSize : 1, udp ? 65507 : 16u << 20));
    if (!target.empty()) {
        settings.target = ParseHostPort("--target", target);
        settings.embedded = false;
    }
    return settings;
}

// Runs the load until the time is up or the user interrupts; fills the rates.
void RunLoad(const BenchSettings& settings, BenchClients& clients, BenchResult& result)
{
    ProgressPrinter progress(settings.seconds);
    clients.Start();
    const Clock::time_point start = Clock::now();
    const auto duration = std::chrono::duration<double>(settings.seconds);
    for (;;) {
        const auto elapsed = std::chrono::duration<double>(Clock::now() - start);
        if (elapsed >= duration)
            break;
        const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(duration - elapsed);
        if (WaitForInterrupt(std::min(wait + std::chrono::milliseconds(1), std::chrono::milliseconds(100))))
            break;
        clients.Tick();
        progress.Update(std::chrono::duration<double>(Clock::now() - start).count(), clients.counters.messages.load(),
            clients.counters.bytes.load());
    }
    // The rates count what was done up to here; the drain in Stop is only checked.
    result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    result.messages = clients.counters.messages.load();
    result.bytes = clients.counters.bytes.load();
    progress.Finish();
    clients.Stop(result);
}

} // namespace

int RunBench(int argc, char** argv)
{
    ArgumentReader arguments(argc, argv);
    bool help = false;
    BenchSettings settings = ReadSettings(arguments, help);
    if (help) {
        std::fputs(Usage, stdout);
        return 0;
    }

    BlockInterruptSignals();
    IgnoreBrokenPipe();
    ThreadPool::_Handle* pool = ThreadPool::CreateHandle(settings.threads);
    if (pool == nullptr)
        throw Failure("cannot make the thread pool");
    BenchResult result;
    try {
        std::unique_ptr<TcpEchoServer> tcpServer;
        std::unique_ptr<UdpEchoServer> udpServer;
        if (settings.embedded) {
            settings.target.host = "127.0.0.1";
            if (settings.mode == "udp") {
                udpServer = std::make_unique<UdpEchoServer>(pool, 0);
                settings.target.port = udpServer->Port();
            } else {
                tcpServer = std::make_unique<TcpEchoServer>(pool, "127.0.0.1", 0);
                settings.target.port = tcpServer->Port();
            }
        }
        std::unique_ptr<BenchClients> clients;
        if (settings.mode == "connrate")
            clients = MakeConnRateClients(settings, pool);
        else if (settings.mode == "udp")
            clients = MakeUdpClients(settings, pool);
        else
            clients = MakeStreamClients(settings, pool);
        RunLoad(settings, *clients, result);
        clients.reset();
        tcpServer.reset();
        udpServer.reset();
    } catch (...) {
        ThreadPool::DestroyHandle(pool);
        throw;
    }
    ThreadPool::DestroyHandle(pool);

    if (settings.json)
        PrintResultJson(settings, result);
    else
        PrintResultTable(settings, result);
    if (result.mismatches > 0) {
        std::fprintf(stderr, "hnet bench: %llu echoed bytes did not match what was sent\n",
            static_cast<unsigned long long>(result.mismatches));
        return 1;
    }
    if (result.errors > 0) {
        std::fprintf(stderr, "hnet bench: %llu errors, the first: %s\n", static_cast<unsigned long long>(result.errors),
            result.firstError.c_str());
        return 1;
    }
    if (result.messages == 0) {
        std::fprintf(stderr, "hnet bench: no message was echoed\n");
        return 1;
    }
    return 0;
}

} // namespace Hnet
