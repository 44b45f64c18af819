/*
 * Formats the counters of a benchmark run. ProgressPrinter writes interim rates to standard error,
 * in one of two styles chosen at construction, and the two result functions write the final
 * figures to standard output. Progress and results share the Rate helper, and keeping the streams
 * apart lets the result be piped without progress text in it.
 */
#include "ProgressPrinter.h"

#include <cstdio>
#include <string>

#include "HostPlatform.h"

namespace Hnet {
namespace {

double Rate(double count, double seconds)
{
    // Zero elapsed time gives 0 instead of infinity or NaN, which would also be invalid as JSON
    // numbers.
    return seconds > 0 ? count / seconds : 0;
}

// Used by the table only; the JSON result reports the embedded server as a separate boolean, so
// its target stays a plain host and port.
std::string TargetText(const BenchSettings& settings)
{
    const std::string where = settings.target.host + ":" + std::to_string(settings.target.port);
    return settings.embedded ? "embedded echo server on " + where : where;
}

// Text safe inside a JSON string: the only text printed is addresses and fixed
// words, but a quote or backslash must never break the document.
std::string JsonEscaped(const std::string& text)
{
    std::string escaped;
    for (char c : text) {
        if (c == '"' || c == '\\') {
            escaped += '\\';
            escaped += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char code[8];
            std::snprintf(code, sizeof(code), "\\u%04x", c);
            escaped += code;
        } else {
            escaped += c;
        }
    }
    return escaped;
}

} // namespace

ProgressPrinter::ProgressPrinter(double totalSeconds)
    : totalSeconds_(totalSeconds)
    , terminal_(StandardErrorIsTerminal())
{ }

void ProgressPrinter::Update(double elapsed, std::uint64_t messages, std::uint64_t bytes)
{
    // A run that overshoots its planned length shows 0 left, not a negative time. With a total of
    // 10, an elapsed time of 4 and 2,000,000 bytes, the line shows 0.5 MB/s and 6.0 s left.
    const double left = totalSeconds_ > elapsed ? totalSeconds_ - elapsed : 0;
    const double messageRate = Rate(static_cast<double>(messages), elapsed);
    const double megabyteRate = Rate(static_cast<double>(bytes) / 1e6, elapsed);
    if (terminal_) {
        // The carriage return goes back over the previous line and the closing escape erases what
        // a longer one left behind. No newline is written, hence the explicit flush.
        std::fprintf(stderr, "\r  %6.1f s   %12.0f messages/s   %10.1f MB/s   %6.1f s left\033[K", elapsed, messageRate,
            megabyteRate, left);
        std::fflush(stderr);
        printed_ = true;
    } else if (elapsed - lastPlainLine_ >= 1.0) {
        std::fprintf(stderr, "hnet bench: %.1f s: %.0f messages/s, %.1f MB/s, %.1f s left\n", elapsed, messageRate,
            megabyteRate, left);
        // Measured from the last printed line, not from whole seconds: updates at 0.5, 1.2, 2.1
        // and 2.3 print at 1.2 and 2.3.
        lastPlainLine_ = elapsed;
    }
}

void ProgressPrinter::Finish()
{
    // Without an earlier Update there is no line to clear, and plain lines are meant to stay.
    if (terminal_ && printed_) {
        std::fprintf(stderr, "\r\033[K");
        std::fflush(stderr);
    }
}

void PrintResultTable(const BenchSettings& settings, const BenchResult& result)
{
    const double messageRate = Rate(static_cast<double>(result.messages), result.seconds);
    const double megabyteRate = Rate(static_cast<double>(result.bytes) / 1e6, result.seconds);
    std::printf("%-16s %s\n", "mode", settings.mode.c_str());
    std::printf("%-16s %s\n", "target", TargetText(settings).c_str());
    std::printf("%-16s %u\n", "links", settings.links);
    std::printf("%-16s %u bytes\n", "message size", settings.size);
    std::printf("%-16s %.2f s\n", "duration", result.seconds);
    std::printf("%-16s %llu\n", "messages", static_cast<unsigned long long>(result.messages));
    std::printf("%-16s %.0f\n", "messages/s", messageRate);
    std::printf("%-16s %.2f\n", "MB/s", megabyteRate);
    // Both conditions count: a mode may measure latency and still end without a sample. The rows
    // are then printed with a dash, so the table keeps its shape.
    if (result.hasLatency && result.latency.Count() > 0) {
        std::printf("%-16s %.1f us\n", "latency p50", result.latency.Percentile(0.50) / 1000.0);
        std::printf("%-16s %.1f us\n", "latency p99", result.latency.Percentile(0.99) / 1000.0);
    } else {
        std::printf("%-16s %s\n", "latency p50", "-");
        std::printf("%-16s %s\n", "latency p99", "-");
    }
    std::printf("%-16s %llu\n", "bytes checked", static_cast<unsigned long long>(result.bytesChecked));
    std::printf("%-16s %llu\n", "mismatches", static_cast<unsigned long long>(result.mismatches));
    // Only the udp table has this row, while the JSON object carries the lost field in every mode.
    if (settings.mode == "udp")
        std::printf("%-16s %llu\n", "lost datagrams", static_cast<unsigned long long>(result.lost));
    std::printf("%-16s %llu\n", "errors", static_cast<unsigned long long>(result.errors));
    std::fflush(stdout);
}

void PrintResultJson(const BenchSettings& settings, const BenchResult& result)
{
    const bool latency = result.hasLatency && result.latency.Count() > 0;
    // These texts go into the document without quotes, so a missing latency becomes a JSON null
    // and a measured one a number.
    char p50[32] = "null";
    char p99[32] = "null";
    if (latency) {
        std::snprintf(p50, sizeof(p50), "%.3f", result.latency.Percentile(0.50) / 1000.0);
        std::snprintf(p99, sizeof(p99), "%.3f", result.latency.Percentile(0.99) / 1000.0);
    }
    std::printf("{\"mode\": \"%s\", \"target\": \"%s\", \"embedded\": %s, \"links\": %u, \"size\": %u, "
                "\"seconds\": %.3f, \"messages\": %llu, \"messages_per_second\": %.1f, "
                "\"megabytes_per_second\": %.3f, \"latency_p50_us\": %s, \"latency_p99_us\": %s, "
                "\"bytes_checked\": %llu, \"mismatches\": %llu, \"lost\": %llu, \"errors\": %llu}\n",
        JsonEscaped(settings.mode).c_str(),
        JsonEscaped(settings.target.host + ":" + std::to_string(settings.target.port)).c_str(),
        settings.embedded ? "true" : "false", settings.links, settings.size, result.seconds,
        static_cast<unsigned long long>(result.messages), Rate(static_cast<double>(result.messages), result.seconds),
        Rate(static_cast<double>(result.bytes) / 1e6, result.seconds), p50, p99,
        static_cast<unsigned long long>(result.bytesChecked), static_cast<unsigned long long>(result.mismatches),
        static_cast<unsigned long long>(result.lost), static_cast<unsigned long long>(result.errors));
    std::fflush(stdout);
}

} // namespace Hnet
