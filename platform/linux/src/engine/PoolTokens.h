// The poller tokens of a pool's own descriptors. A socket's token is its handle, which
// fits in 32 bits; the pool's tokens all lie above, with a kind and a worker index.
// A transfer's token has the top bit set: a sequence number of its poller and the
// address of its tag below.
#pragma once

#include <cstdint>

namespace Halvrin::System::Engine::Tokens {

enum class Kind : std::uint64_t {
    Wake = 1, // a worker's wake-up descriptor
    Stalled = 2, // the poller of a stalled worker, nested in its host's
    Stop = 3, // the pool's stop descriptor
};

constexpr unsigned int KindShift = 40;

constexpr std::uint64_t Make(Kind kind, unsigned int worker)
{
    return (static_cast<std::uint64_t>(kind) << KindShift) | worker;
}

constexpr std::uint64_t WakeOf(unsigned int worker)
{
    return Make(Kind::Wake, worker);
}
constexpr std::uint64_t StalledOf(unsigned int worker)
{
    return Make(Kind::Stalled, worker);
}
constexpr std::uint64_t Stop = Make(Kind::Stop, 0);

constexpr bool IsSocket(std::uint64_t token)
{
    return token <= 0xFFFFFFFFu;
}
constexpr Kind KindOf(std::uint64_t token)
{
    return static_cast<Kind>(token >> KindShift);
}
constexpr unsigned int WorkerOf(std::uint64_t token)
{
    return static_cast<unsigned int>(token & 0xFFFFFFFFu);
}

constexpr std::uint64_t TransferBit = 1ull << 63;
constexpr unsigned int TagBits = 47;
constexpr std::uint64_t TagMask = (1ull << TagBits) - 1;

// The sequence number tells two transfers of one tag apart, so that a cancellation
// still on its way for a finished transfer cannot hit the next one of the same tag.
inline bool MakeTransfer(void* tag, std::uint64_t sequence, std::uint64_t& token)
{
    const auto address = reinterpret_cast<std::uintptr_t>(tag);
    if ((address & ~TagMask) != 0)
        return false;
    token = TransferBit | ((sequence & 0xFFFFu) << TagBits) | address;
    return true;
}
constexpr bool IsTransfer(std::uint64_t token)
{
    return (token & TransferBit) != 0;
}
inline void* TagOf(std::uint64_t token)
{
    return reinterpret_cast<void*>(static_cast<std::uintptr_t>(token & TagMask));
}

} // namespace Halvrin::System::Engine::Tokens
