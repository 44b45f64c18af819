/*
 * Counts nanosecond samples in a fixed array of buckets and estimates percentiles from those
 * counts. IndexOf picks the bucket when a sample is added and MiddleOf turns a bucket back into a
 * value, so both must agree on the layout.
 */
#include "LatencyHistogram.h"

#include <bit>

namespace Hnet {

LatencyHistogram::LatencyHistogram()
    : buckets_(static_cast<std::size_t>(65 - SubBucketBits) * SubBuckets, 0)
{ }

std::size_t LatencyHistogram::IndexOf(std::uint64_t value)
{
    if (value < SubBuckets)
        return static_cast<std::size_t>(value);
    const int top = 63 - std::countl_zero(value);
    const int shift = top - SubBucketBits;
    // For 100, top is 6 and shift is 1, so the index is 2 * 32 + (50 & 31) = 82, and MiddleOf(82)
    // gives 100 + 1 = 101. The largest 64-bit value lands in 1919, the last of the 1920 buckets.
    return static_cast<std::size_t>(shift + 1) * SubBuckets + ((value >> shift) & (SubBuckets - 1));
}

double LatencyHistogram::MiddleOf(std::size_t index)
{
    if (index < SubBuckets)
        return static_cast<double>(index);
    const int shift = static_cast<int>(index / SubBuckets) - 1;
    const double low = static_cast<double>(SubBuckets + index % SubBuckets) * static_cast<double>(1ull << shift);
    return low + static_cast<double>(1ull << shift) / 2;
}

void LatencyHistogram::Add(std::uint64_t nanoseconds)
{
    ++buckets_[IndexOf(nanoseconds)];
    ++count_;
}

void LatencyHistogram::Merge(const LatencyHistogram& other)
{
    for (std::size_t i = 0; i < buckets_.size(); ++i)
        buckets_[i] += other.buckets_[i];
    count_ += other.count_;
}

double LatencyHistogram::PercentileMicroseconds(double fraction) const
{
    if (count_ == 0)
        return 0;
    // The rank of the sample asked for, 1-based, at least the first.
    std::uint64_t rank = static_cast<std::uint64_t>(fraction * static_cast<double>(count_) + 0.5);
    if (rank < 1)
        rank = 1;
    std::uint64_t seen = 0;
    for (std::size_t i = 0; i < buckets_.size(); ++i) {
        seen += buckets_[i];
        if (seen >= rank)
            return MiddleOf(i) / 1000.0;
    }
    return MiddleOf(buckets_.size() - 1) / 1000.0;
}

} // namespace Hnet
