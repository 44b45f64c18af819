// The harness's load generator: drives one echo server on 127.0.0.1 in one mode and
// prints one RESULT line for the runner.
//
//   harness_loadgen --mode pingpong|pipeline|bulk|connrate|udp --port N
//                   [--connections C] [--size S] [--window W] [--threads N]
//                   [--warmup SECONDS] [--seconds SECONDS]
//
// RESULT mode=... rate=... unit=... p50_us=... p99_us=... mbps=... mismatches=...
//        lost=... errors=... seconds=...
// rate is the mode's figure: round trips/s (pingpong), messages/s (pipeline), MB/s
// (bulk), connections/s (connrate) or datagrams/s (udp). The exit status is 0 only
// when every byte came back right, nothing was lost (datagrams excepted, which loopback
// may drop) and no link failed. A watchdog ends a run that overruns its time.
#include "LoadRun.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include <unistd.h>

namespace {

[[noreturn]] void Usage(const char* program)
{
    std::fprintf(stderr,
        "usage: %s --mode pingpong|pipeline|bulk|connrate|udp --port N [--connections C] [--size S]\n"
        "          [--window W] [--threads N] [--warmup SECONDS] [--seconds SECONDS]\n",
        program);
    std::exit(2);
}

Load::Settings Parse(int argc, char** argv)
{
    Load::Settings settings;
    for (int i = 1; i < argc; ++i) {
        const std::string name = argv[i];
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
    const bool knownMode = settings.mode == "pingpong" || settings.mode == "pipeline" || settings.mode == "bulk"
        || settings.mode == "connrate" || settings.mode == "udp";
    if (!knownMode || settings.port == 0 || settings.connections == 0 || settings.connections > 100000
        || settings.size == 0 || settings.size > 16u << 20 || settings.window == 0 || settings.window > 4096
        || settings.threads == 0 || settings.threads > 256 || settings.warmupSeconds < 0 || settings.seconds <= 0)
        Usage(argv[0]);
    return settings;
}

void Sleep(double seconds)
{
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

const char* UnitOf(const std::string& mode)
{
    if (mode == "pingpong")
        return "rt/s";
    if (mode == "pipeline")
        return "msg/s";
    if (mode == "bulk")
        return "MB/s";
    if (mode == "connrate")
        return "conn/s";
    return "dgram/s";
}

} // namespace

int main(int argc, char** argv)
{
    std::signal(SIGPIPE, SIG_IGN);
    const Load::Settings settings = Parse(argc, argv);
    // The whole run, connects and drain included, gets this long; then SIGALRM (left at
    // its default action) ends the process and the runner sees it fail.
    alarm(static_cast<unsigned int>(settings.warmupSeconds + settings.seconds) + 30);

    Load::Control control;
    std::unique_ptr<Load::Mode> mode;
    if (settings.mode == "connrate")
        mode = Load::MakeConnectMode(settings, control);
    else if (settings.mode == "udp")
        mode = Load::MakeDatagramMode(settings, control);
    else
        mode = Load::MakeStreamMode(settings, control);

    const bool started = mode->Start();
    double seconds = 0;
    if (started) {
        Sleep(settings.warmupSeconds);
        const auto begin = Load::Clock::now();
        control.measuring.store(true);
        Sleep(settings.seconds);
        control.stopping.store(true);
        seconds = std::chrono::duration<double>(Load::Clock::now() - begin).count();
    } else {
        control.stopping.store(true);
    }
    const Load::Tally tally = mode->Finish();
    mode.reset();

    const double rate = seconds > 0 ? static_cast<double>(tally.operations) / seconds : 0;
    const double megabytes = seconds > 0 ? static_cast<double>(tally.bytes) / seconds / 1e6 : 0;
    const bool datagrams = settings.mode == "udp";
    std::printf("RESULT mode=%s rate=%.1f unit=%s p50_us=%.1f p99_us=%.1f mbps=%.1f mismatches=%llu lost=%llu "
                "errors=%llu seconds=%.2f\n",
        settings.mode.c_str(), settings.mode == "bulk" ? megabytes : rate, UnitOf(settings.mode),
        tally.latency.Percentile(0.50) / 1000.0, tally.latency.Percentile(0.99) / 1000.0, megabytes,
        static_cast<unsigned long long>(tally.mismatches), static_cast<unsigned long long>(tally.lost),
        static_cast<unsigned long long>(tally.errors + (started ? 0 : 1)), seconds);
    std::fflush(stdout);
    const bool clean = started && tally.mismatches == 0 && tally.errors == 0 && (datagrams || tally.lost == 0)
        && tally.operations > 0;
    return clean ? 0 : 1;
}
