// The frames that the soak and ordering tests send over their links, and the verifier
// that checks every byte a link receives.
//
// A frame is a header and a payload. The header names the sending link end (its
// stream), the lane (one sending thread, or the callbacks of the link) and the lane's
// sequence number; the payload bytes follow from those three, so the receiver can
// regenerate and compare every one of them. Frames of several lanes interleave on a
// link, but each Send carries whole frames, so a receiver sees each lane's frames whole
// and numbered 0, 1, 2, ... with nothing missing, repeated or changed. A link closed
// early ends that sequence anywhere, in the middle of a frame too.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace Halvrin::Testing::Soak {

constexpr unsigned int kLanes = 16;
constexpr unsigned int kHeaderSize = 20;
constexpr unsigned int kMaxPayload = 64 * 1024;

inline std::uint64_t Mix64(std::uint64_t x)
{
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

struct FrameHeader {
    std::uint32_t payload = 0; // bytes after the header
    std::uint32_t stream = 0; // the sending link end
    std::uint32_t lane = 0;
    std::uint32_t sequence = 0; // within the lane
    std::uint32_t check = 0; // over the four fields before it

    std::uint32_t Expected() const
    {
        return static_cast<std::uint32_t>(
            Mix64((std::uint64_t(payload) << 32 | stream) ^ Mix64(std::uint64_t(lane) << 32 | sequence)));
    }
    // The seed of the payload bytes.
    std::uint64_t Seed() const { return Mix64(Mix64(stream) ^ (std::uint64_t(lane) << 32 | sequence)); }
};

// Byte `index` of the payload with `seed`: eight bytes come from each mixed word.
inline unsigned char PayloadByte(std::uint64_t seed, std::uint32_t index)
{
    return static_cast<unsigned char>(Mix64(seed + (index >> 3)) >> ((index & 7) * 8));
}

inline std::uint32_t FrameSize(std::uint32_t payload)
{
    return kHeaderSize + payload;
}

// Writes the frame (FrameSize(payload) bytes) to `out`.
inline void WriteFrame(
    unsigned char* out, std::uint32_t stream, std::uint32_t lane, std::uint32_t sequence, std::uint32_t payload)
{
    FrameHeader header { payload, stream, lane, sequence, 0 };
    header.check = header.Expected();
    const std::uint32_t fields[] = { header.payload, header.stream, header.lane, header.sequence, header.check };
    std::memcpy(out, fields, kHeaderSize);
    out += kHeaderSize;
    const std::uint64_t seed = header.Seed();
    std::uint32_t index = 0;
    for (; index + 8 <= payload; index += 8) {
        const std::uint64_t word = Mix64(seed + (index >> 3));
        std::memcpy(out + index, &word, 8);
    }
    for (; index < payload; ++index)
        out[index] = PayloadByte(seed, index);
}

// Checks the bytes one link end receives, in the order it receives them. Not locked:
// the tests feed it only while they hold the link's read stream (or inside a callback
// of the link, which holds the same lock).
class FrameVerifier {
public:
    // Checks `size` more bytes of the link's stream.
    void Feed(const unsigned char* data, std::size_t size)
    {
        fed_ += size;
        while (size > 0) {
            if (broken_) {
                faulty_ += size;
                return;
            }
            if (!inPayload_) {
                const std::size_t take = std::min<std::size_t>(size, kHeaderSize - headerFill_);
                std::memcpy(headerBytes_ + headerFill_, data, take);
                headerFill_ += static_cast<unsigned int>(take);
                data += take;
                size -= take;
                if (headerFill_ == kHeaderSize)
                    StartFrame();
                continue;
            }
            const std::size_t take = std::min<std::size_t>(size, header_.payload - payloadDone_);
            for (std::size_t i = 0; i < take; ++i) {
                const std::uint32_t index = payloadDone_ + static_cast<std::uint32_t>(i);
                if ((index >> 3) != wordIndex_) {
                    wordIndex_ = index >> 3;
                    word_ = Mix64(seed_ + wordIndex_);
                }
                if (data[i] != static_cast<unsigned char>(word_ >> ((index & 7) * 8))) {
                    Break("payload byte " + std::to_string(payloadDone_ + i) + " of " + Describe() + " differs");
                    faulty_ += size;
                    return;
                }
            }
            payloadDone_ += static_cast<std::uint32_t>(take);
            frameBytes_ += take;
            data += take;
            size -= take;
            if (payloadDone_ == header_.payload)
                EndFrame();
        }
    }

    // Every byte fed so far.
    std::uint64_t Fed() const { return fed_; }
    // Bytes that arrived intact and in order (a frame that is still partial counts
    // with what has arrived of it).
    std::uint64_t Bytes() const { return bytes_ + (frameFaulty_ ? 0 : frameBytes_); }
    std::uint64_t Frames() const { return frames_; }
    // Bytes of frames that came out of sequence, and every byte from a corruption on.
    std::uint64_t Faulty() const { return faulty_ + (frameFaulty_ ? frameBytes_ : 0); }
    std::uint64_t OutOfOrder() const { return outOfOrder_; }
    std::uint64_t Duplicated() const { return duplicated_; }
    // The sequence number that the next frame of `lane` should carry. It moves on as soon
    // as a frame's header is in, before its payload has arrived.
    std::uint32_t NextSequence(unsigned int lane) const { return lane < kLanes ? nextSequence_[lane] : 0; }
    // Whether the bytes so far end with a whole frame: no header or payload half received.
    bool BetweenFrames() const { return headerFill_ == 0 && !inPayload_; }
    bool HasStream() const { return hasStream_; }
    std::uint32_t Stream() const { return stream_; }
    const std::string& FirstFault() const { return firstFault_; }

private:
    void StartFrame()
    {
        std::uint32_t fields[5];
        std::memcpy(fields, headerBytes_, kHeaderSize);
        header_ = FrameHeader { fields[0], fields[1], fields[2], fields[3], fields[4] };
        headerFill_ = 0;
        frameBytes_ = kHeaderSize;
        if (header_.check != header_.Expected() || header_.lane >= kLanes || header_.payload > kMaxPayload) {
            Break("a corrupt header");
            faulty_ += kHeaderSize;
            frameBytes_ = 0;
            return;
        }
        if (!hasStream_) {
            hasStream_ = true;
            stream_ = header_.stream;
        } else if (header_.stream != stream_) {
            Break("a frame of stream " + std::to_string(header_.stream) + " among those of stream "
                + std::to_string(stream_));
            faulty_ += kHeaderSize;
            frameBytes_ = 0;
            return;
        }
        // A frame out of sequence is counted, and the lane goes on from it.
        std::uint32_t& expected = nextSequence_[header_.lane];
        frameFaulty_ = header_.sequence != expected;
        if (header_.sequence > expected) {
            ++outOfOrder_;
            Note("frame " + std::to_string(header_.sequence) + " where " + std::to_string(expected) + " was due");
        } else if (header_.sequence < expected) {
            ++duplicated_;
            Note("frame " + std::to_string(header_.sequence) + " again, after " + std::to_string(expected - 1));
        }
        expected = header_.sequence + 1;
        seed_ = header_.Seed();
        word_ = Mix64(seed_);
        wordIndex_ = 0;
        payloadDone_ = 0;
        inPayload_ = true;
        if (header_.payload == 0)
            EndFrame();
    }

    void EndFrame()
    {
        (frameFaulty_ ? faulty_ : bytes_) += frameBytes_;
        if (!frameFaulty_)
            ++frames_;
        frameBytes_ = 0;
        frameFaulty_ = false;
        inPayload_ = false;
    }

    std::string Describe() const
    {
        return "frame " + std::to_string(header_.sequence) + " of lane " + std::to_string(header_.lane) + " ("
            + std::to_string(header_.payload) + " payload bytes)";
    }

    void Note(const std::string& what)
    {
        if (firstFault_.empty())
            firstFault_ = what + " after " + std::to_string(bytes_) + " good bytes";
    }

    // The stream can no longer be parsed: every byte from here on is counted faulty.
    void Break(const std::string& what)
    {
        Note(what);
        broken_ = true;
        if (inPayload_)
            faulty_ += frameBytes_;
        frameBytes_ = 0;
        frameFaulty_ = false;
        inPayload_ = false;
    }

    unsigned char headerBytes_[kHeaderSize] {};
    unsigned int headerFill_ = 0;
    FrameHeader header_;
    std::uint64_t seed_ = 0;
    std::uint64_t word_ = 0; // the mixed word of the payload bytes being checked
    std::uint32_t wordIndex_ = 0;
    std::uint32_t payloadDone_ = 0;
    bool inPayload_ = false;
    bool frameFaulty_ = false;
    std::uint64_t frameBytes_ = 0; // of the frame being received, its header included
    std::uint32_t nextSequence_[kLanes] {};
    bool hasStream_ = false;
    std::uint32_t stream_ = 0;
    bool broken_ = false;
    std::uint64_t fed_ = 0;
    std::uint64_t bytes_ = 0;
    std::uint64_t frames_ = 0;
    std::uint64_t faulty_ = 0;
    std::uint64_t outOfOrder_ = 0;
    std::uint64_t duplicated_ = 0;
    std::string firstFault_;
};

} // namespace Halvrin::Testing::Soak
