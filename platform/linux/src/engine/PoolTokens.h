// The poller tokens of a pool's own descriptors. A socket's token is its handle, which
// fits in 32 bits; the pool's tokens all lie above, with a kind and a worker index.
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

} // namespace Halvrin::System::Engine::Tokens
