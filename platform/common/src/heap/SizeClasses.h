// The size classes of the small-object heap: 16-byte steps up to 256 bytes, then four
// steps to each power of two up to 32 KiB (320, 384, 448, 512, 640, ...), so that no
// allocation wastes more than a fifth of its slot. Each slot carries a 16-byte header
// in front of its user bytes.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>

namespace Halvrin::System::HeapCore {

constexpr std::size_t kHeaderBytes = 16;
constexpr std::size_t kFineStep = 16;
constexpr std::size_t kFineLimit = 256;
constexpr std::size_t kSmallLimit = 32 * 1024;
constexpr unsigned int kStepsPerDoubling = 4;
constexpr unsigned int kFineClassCount = kFineLimit / kFineStep; // 16 .. 256
constexpr unsigned int kCoarseClassCount
    = (std::bit_width(kSmallLimit) - std::bit_width(kFineLimit)) * kStepsPerDoubling; // 320 .. 32 KiB
constexpr unsigned int kClassCount = kFineClassCount + kCoarseClassCount;

// The user bytes of a slot of class `sizeClass`.
constexpr std::size_t ClassSize(unsigned int sizeClass)
{
    if (sizeClass < kFineClassCount)
        return (sizeClass + 1) * kFineStep;
    const unsigned int coarse = sizeClass - kFineClassCount;
    const std::size_t base = kFineLimit << (coarse / kStepsPerDoubling);
    return base + (coarse % kStepsPerDoubling + 1) * (base / kStepsPerDoubling);
}

// The smallest class holding `size` user bytes; `size` is at most kSmallLimit.
constexpr unsigned int ClassOf(std::size_t size)
{
    if (size <= kFineLimit)
        return size == 0 ? 0 : static_cast<unsigned int>((size - 1) / kFineStep);
    // The power of two below `size` (256 at least), and the step above it.
    const unsigned int doubling = static_cast<unsigned int>(std::bit_width(size - 1) - std::bit_width(kFineLimit));
    const std::size_t base = kFineLimit << doubling;
    const std::size_t step = base / kStepsPerDoubling;
    return kFineClassCount + doubling * kStepsPerDoubling + static_cast<unsigned int>((size - base - 1) / step);
}

// The distance between two slots of a class; a multiple of 16, so every slot's user
// bytes are 16-byte aligned when the slab is.
constexpr std::size_t SlotStride(unsigned int sizeClass)
{
    return ClassSize(sizeClass) + kHeaderBytes;
}

// How many slots move between a thread's cache and the depot at once: about 32 KiB
// worth, but never so few that every other allocation takes the depot's lock, nor so
// many that a thread sits on memory others need.
constexpr unsigned int BatchLength(unsigned int sizeClass)
{
    return static_cast<unsigned int>(std::clamp<std::size_t>(32 * 1024 / SlotStride(sizeClass), 4, 64));
}

static_assert(ClassSize(kClassCount - 1) == kSmallLimit);
static_assert(ClassOf(0) == 0 && ClassOf(16) == 0 && ClassOf(17) == 1 && ClassOf(256) == kFineClassCount - 1);
static_assert(ClassOf(257) == kFineClassCount && ClassSize(kFineClassCount) == 320 && ClassOf(320) == kFineClassCount);
static_assert(ClassOf(321) == kFineClassCount + 1 && ClassSize(ClassOf(512)) == 512 && ClassSize(ClassOf(513)) == 640);
static_assert(ClassOf(kSmallLimit) == kClassCount - 1 && ClassSize(ClassOf(kSmallLimit - 1)) == kSmallLimit);
static_assert(ClassSize(ClassOf(4096)) == 4096 && ClassSize(ClassOf(4097)) == 5120);

// Every class holds its own size and the next size up is the next class's: the
// classes leave no size out and none holds a size that a smaller one could.
constexpr bool ClassesFit()
{
    for (unsigned int sizeClass = 0; sizeClass < kClassCount; ++sizeClass) {
        const std::size_t size = ClassSize(sizeClass);
        if (ClassOf(size) != sizeClass || (sizeClass > 0 && ClassOf(ClassSize(sizeClass - 1) + 1) != sizeClass))
            return false;
    }
    return true;
}
static_assert(ClassesFit());

} // namespace Halvrin::System::HeapCore
