/*
 * Carries a server process from its command line to its shutdown. Stop signals are blocked early
 * and stay pending until the main thread collects them synchronously, so no signal handler is
 * needed. Between those two steps the server opens its sockets, starts its threads and announces
 * its ports. Leaving the wait arms a watchdog over the remaining cleanup.
 */
#include "ServerProcess.h"

#include "Watchdog.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include <pthread.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace HarnessServer {

namespace {

[[noreturn]] void Usage(const char* program, const char* models, bool tls)
{
    std::fprintf(stderr, "usage: %s [--threads N] [--max-seconds N] [--recv-size N] [--udp-receives N] [--filters N]%s",
        program, tls ? " [--tls CERT KEY]" : "");
    if (models[0] != '\0')
        std::fprintf(stderr, " [--model %s]", models);
    std::fprintf(stderr, "\n");
    std::exit(2);
}

// Counted from the end of WaitForStop, separately from maxSeconds.
constexpr unsigned int ShutdownLimitSeconds = 10;

} // namespace

Options ParseOptions(int argc, char** argv, const char* models, bool tls)
{
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string name = argv[i];
        // Each option takes a value, so a name in last place is a usage error.
        if (i + 1 >= argc)
            Usage(argv[0], models, tls);
        const char* value = argv[++i];
        if (name == "--threads")
            options.threads = static_cast<unsigned int>(std::strtoul(value, nullptr, 10));
        else if (name == "--max-seconds")
            options.maxSeconds = std::atof(value);
        else if (name == "--recv-size")
            options.recvSize = static_cast<unsigned int>(std::strtoul(value, nullptr, 10));
        else if (name == "--udp-receives")
            options.udpReceives = static_cast<unsigned int>(std::strtoul(value, nullptr, 10));
        else if (name == "--filters")
            options.filters = static_cast<unsigned int>(std::strtoul(value, nullptr, 10));
        else if (name == "--model")
            options.model = value;
        else if (name == "--tls" && tls && i + 1 < argc) {
            // Takes two values: with --tls at index 1, value is argument 2 and the key is argument
            // 3, leaving i at 3 for the loop to step past.
            options.tlsCertificate = value;
            options.tlsKey = argv[++i];
        } else
            Usage(argv[0], models, tls);
    }
    // strtoul and atof give 0 for text that is not a number, so "--threads abc" is refused here as
    // zero threads. Zero filters is valid.
    if (options.threads == 0 || options.threads > 256 || options.maxSeconds <= 0 || options.recvSize == 0
        || options.udpReceives == 0 || options.filters > 64)
        Usage(argv[0], models, tls);
    return options;
}

void PrepareProcess()
{
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    // The parent-death SIGTERM is blocked like the others, so it stays pending and ends
    // WaitForStop as an ordinary stop.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // The runner may already be gone by the time the request was made.
    if (getppid() == 1)
        std::exit(1);
}

void AnnounceReady(unsigned short tcpPort, unsigned short udpPort)
{
    std::printf("READY tcp=%u udp=%u\n", tcpPort, udpPort);
    // Stdout is fully buffered on a pipe; without the flush the line could sit in the buffer while
    // the server waits.
    std::fflush(stdout);
}

void WaitForStop(const Options& options)
{
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    const double seconds = options.maxSeconds;
    timespec limit {};
    // Splits the limit into whole seconds and nanoseconds: 2.5 becomes tv_sec 2 and tv_nsec
    // 500,000,000.
    limit.tv_sec = static_cast<time_t>(seconds);
    limit.tv_nsec = static_cast<long>((seconds - static_cast<double>(limit.tv_sec)) * 1e9);
    for (;;) {
        const int got = sigtimedwait(&stopSignals, nullptr, &limit);
        if (got == SIGTERM || got == SIGINT)
            break;
        if (got < 0 && errno == EINTR)
            continue;
        std::fprintf(stderr, "echo server: lifetime limit of %.0f s reached; ending\n", seconds);
        break;
    }
    // Never destroyed: it watches the shutdown until the process ends.
    static auto* watchdog = new BenchSupport::Watchdog("echo server");
    watchdog->Arm("the shutdown", ShutdownLimitSeconds);
}

} // namespace HarnessServer
