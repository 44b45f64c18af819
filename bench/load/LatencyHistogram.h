// Latencies in nanoseconds, kept in log-linear buckets (32 per power of two, so a
// percentile is off by at most about 3%) in fixed memory, whatever the run's length.
#pragma once

#include <array>
#include <cstdint>

namespace Load {

class LatencyHistogram {
public:
    void Add(std::uint64_t nanoseconds)
    {
        counts_[IndexOf(nanoseconds)] += 1;
        total_ += 1;
    }

    void Merge(const LatencyHistogram& other)
    {
        for (std::size_t i = 0; i < counts_.size(); ++i)
            counts_[i] += other.counts_[i];
        total_ += other.total_;
    }

    std::uint64_t Count() const { return total_; }

    // The value below which `fraction` of the samples lie, in nanoseconds (0 when empty).
    double Percentile(double fraction) const
    {
        if (total_ == 0)
            return 0;
        const auto wanted = static_cast<std::uint64_t>(fraction * static_cast<double>(total_));
        std::uint64_t seen = 0;
        for (std::size_t i = 0; i < counts_.size(); ++i) {
            seen += counts_[i];
            if (seen > wanted)
                return Midpoint(i);
        }
        return Midpoint(counts_.size() - 1);
    }

private:
    static constexpr int SubBits = 5;
    static constexpr std::uint64_t SubCount = 1u << SubBits;

    static std::size_t IndexOf(std::uint64_t value)
    {
        if (value < SubCount)
            return static_cast<std::size_t>(value);
        const int top = 63 - __builtin_clzll(value);
        const int shift = top - SubBits;
        return static_cast<std::size_t>(
            (static_cast<std::uint64_t>(shift + 1) << SubBits) | ((value >> shift) & (SubCount - 1)));
    }

    static double Midpoint(std::size_t index)
    {
        if (index < SubCount)
            return static_cast<double>(index);
        const std::size_t shift = index / SubCount - 1;
        const double low = static_cast<double>((SubCount + index % SubCount) << shift);
        return low + static_cast<double>(std::uint64_t { 1 } << shift) / 2.0;
    }

    std::array<std::uint64_t, 64 * SubCount> counts_ {};
    std::uint64_t total_ = 0;
};

} // namespace Load
