// What hnet bench prints: the live progress line while it runs (rewritten in place on
// a terminal, a plain line a second otherwise, always on standard error) and the
// result at the end, as a table or as JSON on standard output.
#pragma once

#include <cstdint>

#include "BenchSettings.h"

namespace Hnet {

class ProgressPrinter {
public:
    explicit ProgressPrinter(double totalSeconds);

    // The counts so far, `elapsed` seconds into the run.
    void Update(double elapsed, std::uint64_t messages, std::uint64_t bytes);
    // Ends the progress output (clears the terminal line).
    void Finish();

private:
    const double totalSeconds_;
    const bool terminal_;
    double lastPlainLine_ = 0;
    bool printed_ = false;
};

void PrintResultTable(const BenchSettings& settings, const BenchResult& result);
void PrintResultJson(const BenchSettings& settings, const BenchResult& result);

} // namespace Hnet
