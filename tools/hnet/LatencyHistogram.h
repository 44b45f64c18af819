// Latencies in logarithmic buckets, 32 to each power of two (about 3% wide), so a run
// of any length takes the same small memory and percentiles stay close.
#pragma once

#include <cstdint>
#include <vector>

namespace Hnet {

class LatencyHistogram {
public:
    LatencyHistogram();

    void Add(std::uint64_t nanoseconds);
    void Merge(const LatencyHistogram& other);
    std::uint64_t Count() const { return count_; }

    // The latency below which `fraction` (0 to 1) of the samples lie, in
    // microseconds, from the middle of its bucket; 0 without samples.
    double PercentileMicroseconds(double fraction) const;

private:
    static constexpr int SubBucketBits = 5;
    static constexpr int SubBuckets = 1 << SubBucketBits;
    static std::size_t IndexOf(std::uint64_t value);
    static double MiddleOf(std::size_t index);

    std::vector<std::uint64_t> buckets_;
    std::uint64_t count_ = 0;
};

} // namespace Hnet
