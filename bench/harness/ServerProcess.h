// What every echo server process of the harness shares: its command line, the
// handshake with the runner (one READY line on stdout naming the ports) and the way it
// ends (SIGTERM or SIGINT, the runner's death, or its own lifetime limit).
#pragma once

#include <string>

namespace HarnessServer {

struct Options {
    unsigned int threads = 4; // worker threads (pool workers, loops or io_context runners)
    double maxSeconds = 900; // the process ends by itself after this long
    unsigned int recvSize = 65536; // bytes asked for by each receive, where the server posts receives
    unsigned int udpReceives = 128; // datagram receives kept posted, where the server posts receives
    unsigned int filters = 0; // pass-through filters on every link, where the server has filter chains
    std::string model; // server-specific variant (asio: shared or per-thread; raw: reuseport or handoff)
    std::string tlsCertificate; // PEM files of the certificate chain and its key: TCP over TLS
    std::string tlsKey;
};

// Parses --threads N, --max-seconds N, --recv-size N, --udp-receives N, --filters N,
// --model NAME and, for a server that speaks TLS (`tls`), --tls CERT KEY; exits with a
// usage message on anything else.
Options ParseOptions(int argc, char** argv, const char* models, bool tls = false);

// Must run before the first thread starts: blocks SIGTERM and SIGINT (every thread
// inherits the mask, so only WaitForStop sees them), ignores SIGPIPE and asks for
// SIGTERM when the runner dies.
void PrepareProcess();

// Tells the runner the server is listening.
void AnnounceReady(unsigned short tcpPort, unsigned short udpPort);

// Returns when SIGTERM or SIGINT arrives or the lifetime limit passes; then arms a
// watchdog so that a shutdown that hangs still ends the process.
void WaitForStop(const Options& options);

} // namespace HarnessServer
