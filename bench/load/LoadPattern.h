// The bytes the load generator sends, so that it can check every byte it gets back.
//
// Stream k of a connection carries Pattern::At(seed + offset), a pseudo-random sequence
// whose period (a prime) shares no factor with any message size, so a byte that is
// lost, repeated, reordered or delivered to another connection shows as a mismatch.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace Load {

class Pattern {
public:
    static constexpr std::size_t Period = 65521;
    static constexpr std::size_t MaxSpan = 65536; // longest run At() hands out in one piece

    Pattern()
        : bytes_(Period + MaxSpan)
    {
        std::uint64_t state = 0x9E3779B97F4A7C15ull;
        for (std::size_t i = 0; i < Period; ++i) {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            bytes_[i] = static_cast<std::uint8_t>(state >> 24);
        }
        for (std::size_t i = Period; i < bytes_.size(); ++i)
            bytes_[i] = bytes_[i - Period];
    }

    // MaxSpan contiguous bytes of the sequence starting at `position`.
    const std::uint8_t* At(std::uint64_t position) const { return bytes_.data() + position % Period; }

    static std::uint64_t SeedOf(std::uint64_t number) { return (number * 0x9E3779B1ull) % Period; }

    // The number of bytes of `got` that differ from the sequence at `position`.
    std::uint64_t CountMismatches(const std::uint8_t* got, std::size_t size, std::uint64_t position) const;

private:
    std::vector<std::uint8_t> bytes_;
};

inline std::uint64_t Pattern::CountMismatches(const std::uint8_t* got, std::size_t size, std::uint64_t position) const
{
    std::uint64_t wrong = 0;
    while (size > 0) {
        const std::size_t span = size < MaxSpan ? size : MaxSpan;
        const std::uint8_t* expected = At(position);
        if (__builtin_memcmp(got, expected, span) != 0)
            for (std::size_t i = 0; i < span; ++i)
                wrong += got[i] != expected[i];
        got += span;
        size -= span;
        position += span;
    }
    return wrong;
}

} // namespace Load
