// Reads a fuzzer's input as a stream of small decisions. Every read succeeds: once the
// input is used up, numbers read as 0 and texts as empty, so a harness never has to
// check for the end in the middle of a step.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace Halvrin::Fuzzing {

class InputReader {
public:
    InputReader(const std::uint8_t* data, std::size_t size)
        : data_(data)
        , size_(size)
    { }

    bool Empty() const { return offset_ >= size_; }

    std::uint8_t Byte() { return Empty() ? 0 : data_[offset_++]; }

    bool Flag() { return (Byte() & 1) != 0; }

    // A value in [0, limit); 0 for a limit of 0.
    unsigned int Below(unsigned int limit)
    {
        if (limit == 0)
            return 0;
        return Number(limit <= 0x100 ? 1 : limit <= 0x10000 ? 2 : 4) % limit;
    }

    std::uint16_t Short() { return static_cast<std::uint16_t>(Number(2)); }

    // Up to `count` raw bytes, fewer when the input ends first.
    std::string Bytes(std::size_t count)
    {
        const std::size_t available = Empty() ? 0 : size_ - offset_;
        const std::size_t taken = count < available ? count : available;
        std::string bytes(reinterpret_cast<const char*>(data_ + offset_), taken);
        offset_ += taken;
        return bytes;
    }

    // A length byte (below `maxLength` + 1) and that many bytes, cut at the first zero
    // byte: what a function that takes a C string would see of it.
    std::string Text(std::size_t maxLength)
    {
        const std::string bytes = Bytes(Below(static_cast<unsigned int>(maxLength) + 1));
        return bytes.substr(0, bytes.find('\0'));
    }

private:
    std::uint32_t Number(unsigned int width)
    {
        std::uint32_t value = 0;
        for (unsigned int i = 0; i < width; ++i)
            value = (value << 8) | Byte();
        return value;
    }

    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t offset_ = 0;
};

} // namespace Halvrin::Fuzzing
