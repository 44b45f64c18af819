// The harness's load generator: drives one echo server on 127.0.0.1 in one mode and
// prints one RESULT line for the runner.
//
//   harness_loadgen --mode pingpong|pipeline|bulk|connrate|udp --port N
//                   [--connections C] [--size S] [--window W] [--threads N]
//                   [--warmup SECONDS] [--seconds SECONDS] [--tls]
//
// --tls speaks TLS 1.3 (pingpong, pipeline, bulk and connrate) with one cipher suite
// and key exchange group for every server, and does NOT verify the server's
// certificate: this is the benchmark's own client for its own servers on loopback.
//
// RESULT mode=... rate=... unit=... p50_us=... p99_us=... mbps=... mismatches=...
//        lost=... errors=... seconds=...
// rate is the mode's figure: round trips/s (pingpong), messages/s (pipeline), MB/s
// (bulk), connections/s (connrate) or datagrams/s (udp). The exit status is 0 only
// when every byte came back right, nothing was lost (datagrams excepted, which loopback
// may drop) and no link failed. A watchdog ends a run that overruns its time.
#include "LoadRunner.h"
#include "TlsClient.h"
#include "Watchdog.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

[[noreturn]] void Usage(const char* program, int status = 2)
{
    std::fprintf(status == 0 ? stdout : stderr,
        "usage: %s --mode pingpong|pipeline|bulk|connrate|udp --port N [--connections C] [--size S]\n"
        "          [--window W] [--threads N] [--warmup SECONDS] [--seconds SECONDS] [--tls]\n"
        "  --tls  TLS 1.3 with %s and %s for every server (not udp). The server's\n"
        "         certificate is NOT verified: this client is only for the benchmark's own\n"
        "         servers on loopback.\n",
        program, Load::TlsClient::CipherSuite, Load::TlsClient::Group);
    std::exit(status);
}

Load::Settings Parse(int argc, char** argv)
{
    Load::Settings settings;
    for (int i = 1; i < argc; ++i) {
        const std::string name = argv[i];
        if (name == "--help" || name == "-h")
            Usage(argv[0], 0);
        if (name == "--tls") {
            settings.tls = true;
            continue;
        }
        if (i + 1 >= argc)
            Usage(argv[0]);
        const char* value = argv[++i];
        const auto number = static_cast<unsigned int>(std::strtoul(value, nullptr, 10));
        if (name == "--mode")
            settings.mode = value;
        else if (name == "--port")
            settings.port = static_cast<unsigned short>(number);
        else if (name == "--connections")
            settings.connections = number;
        else if (name == "--size")
            settings.size = number;
        else if (name == "--window")
            settings.window = number;
        else if (name == "--threads")
            settings.threads = number;
        else if (name == "--warmup")
            settings.warmupSeconds = std::atof(value);
        else if (name == "--seconds")
            settings.seconds = std::atof(value);
        else
            Usage(argv[0]);
    }
    if (!Load::KnownMode(settings.mode) || settings.port == 0 || settings.connections == 0
        || settings.connections > 100000 || settings.size == 0 || settings.size > 16u << 20 || settings.window == 0
        || settings.window > 4096 || settings.threads == 0 || settings.threads > 256 || settings.warmupSeconds < 0
        || settings.seconds <= 0 || (settings.tls && settings.mode == "udp"))
        Usage(argv[0]);
    return settings;
}

} // namespace

int main(int argc, char** argv)
{
    std::signal(SIGPIPE, SIG_IGN);
    const Load::Settings settings = Parse(argc, argv);
    // The whole run, connects and drain included, gets this long.
    BenchSupport::Watchdog watchdog("loadgen");
    watchdog.Arm("the " + settings.mode + " run", settings.warmupSeconds + settings.seconds + 30);

    const Load::Outcome outcome = Load::Run(settings);
    const Load::Tally& tally = outcome.tally;
    std::printf("RESULT mode=%s rate=%.1f unit=%s p50_us=%.1f p99_us=%.1f mbps=%.1f mismatches=%llu lost=%llu "
                "errors=%llu seconds=%.2f\n",
        settings.mode.c_str(), outcome.Rate(settings.mode), Load::UnitOf(settings.mode),
        tally.latency.Percentile(0.50) / 1000.0, tally.latency.Percentile(0.99) / 1000.0, outcome.MegabytesPerSecond(),
        static_cast<unsigned long long>(tally.mismatches), static_cast<unsigned long long>(tally.lost),
        static_cast<unsigned long long>(tally.errors), outcome.seconds);
    std::fflush(stdout);
    return outcome.Clean(settings.mode) ? 0 : 1;
}
