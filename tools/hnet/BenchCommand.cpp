// hnet bench: load against the embedded echo server or a given one.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "Address.h"
#include "Arguments.h"
#include "BenchSettings.h"
#include "Commands.h"
#include "ErrorNames.h"
#include "HostPlatform.h"
#include "LibraryEchoServer.h"
#include "LoadRunner.h"
#include "ProgressPrinter.h"
#include "System/ThreadPool.h"
#include "TlsOptions.h"

namespace Hnet {
namespace {

namespace ThreadPool = Halvrin::System::Threading::ThreadPool;
// The smallest datagram of the udp mode: it starts with its socket and sequence number.
constexpr unsigned int UdpHeaderSize = 8;

// RunBench prints this text for --help. The defaults and ranges it names are set separately in
// ReadSettings, and the messages in flight per link in WindowFor, so a change there needs one here
// too.
constexpr const char* Usage = R"(usage: hnet bench [--mode MODE] [--links N] [--size S] [--seconds T]
                  [--threads N] [--target HOST:PORT] [--json] [--tls ...]

Puts load on an echo server, hnet's own on 127.0.0.1 unless --target names one, and
checks every byte that comes back. The load runs on the system's sockets, so that the
figures are the server's. Shows a progress line while it runs and a table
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
  --threads N          threads of the embedded server's pool and of the load
                       (never more than the links), 0 for one per processor
                       (default 0)
  --target HOST:PORT   an echo server to load instead of the embedded one
  --tls                load over TLS 1.3 (not udp); the load does not verify the
                       server's certificate, as it measures and does not trust
  --cert FILE          with --tls, the certificate (PEM) the embedded server
                       presents; --key FILE its key (both needed without --target)
  --json               print the result as JSON
  --help               this text
)";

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
            if (!Load::KnownMode(settings.mode))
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
        } else if (name == "--tls") {
            arguments.ExpectNoValue();
            settings.tls = true;
        } else if (name == "--cert") {
            settings.certificate = arguments.Value();
        } else if (name == "--key") {
            settings.key = arguments.Value();
        } else if (arguments.IsOption()) {
            throw UsageError("unknown option " + arguments.Current());
        } else {
            throw UsageError("takes no positional argument, got '" + arguments.Current() + "'");
        }
    }
    if (settings.tls)
        RequireTls();
    const bool udp = settings.mode == "udp";
    if (settings.tls && udp)
        throw UsageError("--tls is for the TCP modes; it does not go with --mode udp");
    if (size.empty())
        settings.size = settings.mode == "bulk" ? 64 * 1024 : 64;
    else
        settings.size = static_cast<unsigned int>(
            ParseByteCount("--size", size, udp ? UdpHeaderSize : 1, udp ? 65507 : 16u << 20));
    if (!target.empty()) {
        settings.target = ParseHostPort("--target", target);
        settings.embedded = false;
    }
    if (settings.tls && settings.embedded && (settings.certificate.empty() || settings.key.empty()))
        throw UsageError("--tls needs --cert FILE and --key FILE for the embedded server (or --target)");
    return settings;
}

// Messages in flight per link, as the usage text says.
unsigned int WindowFor(const BenchSettings& settings)
{
    if (settings.mode == "pipeline")
        return 16;
    // 1 MiB divided by the size, held between 1 and 256. The default 64 KiB gives 16 messages; 16
    // MiB gives 0, raised to 1; 1 KiB gives 1024, cut to 256, so small messages keep less than 1
    // MiB in flight.
    if (settings.mode == "bulk")
        return std::clamp(static_cast<unsigned int>((1u << 20) / settings.size), 1u, 256u);
    // The modes pingpong, connrate and udp wait for each echo before they send again.
    return 1;
}

// Runs the load until the time is up or the user interrupts, with a progress line.
BenchResult RunLoad(const BenchSettings& settings)
{
    // Translates the command's settings into those of the load. The target must be final by now;
    // for the embedded server RunBench fills it in after the start.
    Load::Settings load;
    load.mode = settings.mode;
    load.host = settings.target.host;
    load.port = settings.target.port;
    load.connections = settings.links;
    load.size = settings.size;
    load.window = WindowFor(settings);
    // hardware_concurrency may return 0 when the count is not known, hence the floor of 1.
    const unsigned int threads
        = settings.threads != 0 ? settings.threads : std::max(1u, std::thread::hardware_concurrency());
    // A thread without a link would have nothing to do: 16 processors and 4 links give 4 threads.
    // As links is at least 1, the result is never 0.
    load.threads = std::min(threads, settings.links);
    load.warmupSeconds = 0;
    load.seconds = settings.seconds;
    load.tls = settings.tls;

    ProgressPrinter progress(settings.seconds);
    Load::RunHooks hooks;
    // Waits in slices and passes on whether Ctrl-C came, which is how the user ends a run early.
    // It depends on RunBench having called PrepareForInterrupts.
    hooks.wait = [](std::chrono::milliseconds slice) { return WaitForInterrupt(slice); };
    // Captures progress by reference, so progress must live until Load::Run has returned.
    hooks.progress = [&progress](double elapsed, std::uint64_t messages, std::uint64_t bytes) {
        progress.Update(elapsed, messages, bytes);
    };
    const Load::Outcome outcome = Load::Run(load, hooks);
    // Ends the progress line before RunBench prints the result or a complaint.
    progress.Finish();

    BenchResult result;
    result.seconds = outcome.seconds;
    result.messages = outcome.tally.operations;
    result.bytes = outcome.tally.bytes;
    result.bytesChecked = outcome.tally.bytesChecked;
    result.mismatches = outcome.tally.mismatches;
    result.lost = outcome.tally.lost;
    result.errors = outcome.tally.errors;
    // Bulk is marked as having no latency, although the histogram is copied below in every mode.
    result.hasLatency = settings.mode != "bulk";
    result.latency = outcome.tally.latency;
    return result;
}

} // namespace

// Runs the whole command: settings, pool, embedded server if wanted, load, teardown, output.
// Returns the exit status; bad usage and failures to set up leave as exceptions.
int RunBench(int argc, char** argv)
{
    ArgumentReader arguments(argc, argv);
    bool help = false;
    BenchSettings settings = ReadSettings(arguments, help);
    if (help) {
        std::fputs(Usage, stdout);
        return 0;
    }

    // Done before the server and the load exist, so that an interrupt or a broken connection
    // during the run is already provided for.
    PrepareForInterrupts();
    IgnoreBrokenPipe();
    // A raw handle with no owner object, so both ways out of the try block below destroy it.
    ThreadPool::_Handle* pool = ThreadPool::CreateHandle(settings.threads);
    if (pool == nullptr)
        throw Failure("cannot make the thread pool");
    BenchResult result;
    // The server and the TLS chain live inside this block. If something throws, they are destroyed
    // before the catch body runs, so the pool they work on goes last on that path too.
    try {
        // The filter outlives the server whose links it serves.
        std::unique_ptr<TlsChain> tls;
        std::unique_ptr<EchoServers::LibraryEchoServer> server;
        if (settings.embedded) {
            EchoServers::LibraryEchoOptions options;
            // The embedded server opens just the protocol that the mode needs.
            options.tcp = settings.mode != "udp";
            options.udp = settings.mode == "udp";
            // ReadSettings has made sure that both file names are present when the server is
            // embedded.
            if (settings.tls) {
                TlsOptions tlsOptions;
                tlsOptions.enabled = true;
                tlsOptions.certificate = settings.certificate;
                tlsOptions.key = settings.key;
                tls = std::make_unique<TlsChain>(tlsOptions, true, "", nullptr, nullptr);
                options.outerFilter = tls->Filter();
            }
            server = std::make_unique<EchoServers::LibraryEchoServer>(pool, options);
            if (!server->Start())
                throw Failure(server->Problem() + ": " + ErrorName(server->Error()));
            // The port is known only once the server has started, so the target is written into
            // the settings here, ahead of RunLoad.
            settings.target.host = "127.0.0.1";
            settings.target.port = options.udp ? server->UdpPort() : server->TcpPort();
        }
        result = RunLoad(settings);
        // The server goes first, then the chain at the end of the block, then the pool.
        server.reset();
    } catch (...) {
        ThreadPool::DestroyHandle(pool);
        throw;
    }
    ThreadPool::DestroyHandle(pool);

    // The figures are printed before the checks, so a failed run shows them as well.
    if (settings.json)
        PrintResultJson(settings, result);
    else
        PrintResultTable(settings, result);
    // The first check that applies gives the message and status 1; later ones are then not
    // reported.
    if (result.mismatches > 0) {
        std::fprintf(stderr, "hnet bench: %llu echoed bytes did not match what was sent\n",
            static_cast<unsigned long long>(result.mismatches));
        return 1;
    }
    if (result.errors > 0) {
        std::fprintf(stderr, "hnet bench: %llu errors (the lines above say which)\n",
            static_cast<unsigned long long>(result.errors));
        return 1;
    }
    // Datagrams may get lost without fault of the server, so in udp mode a loss alone does not
    // fail the run; in the other modes it does.
    if (settings.mode != "udp" && result.lost > 0) {
        std::fprintf(
            stderr, "hnet bench: %llu bytes were never echoed\n", static_cast<unsigned long long>(result.lost));
        return 1;
    }
    // Catches runs that pass all the checks above without any echo, such as a udp run whose
    // datagrams were all lost.
    if (result.messages == 0) {
        std::fprintf(stderr, "hnet bench: no message was echoed\n");
        return 1;
    }
    return 0;
}

} // namespace Hnet
