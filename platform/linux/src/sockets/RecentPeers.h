// The peers a datagram socket has lately written to, each with the largest datagram
// the system took for it. A send to one of them, no larger, is all but certain to be
// taken again, which is what lets a send wait to be written together with others
// (see Overlapped.cpp) without a refusal going unreported.
//
// A small table indexed by the peer's address and port, each entry holding the peer
// that came there last: looking a peer up costs the same for a socket that answers
// thousands of peers, and a peer that lost its entry is simply written to at once again.
#pragma once

#include <cstdint>

namespace Halvrin::Platform::Sockets::Engine {

class RecentPeers {
public:
    // Whether a datagram of `length` bytes to `address`:`port` (network order) went out
    // lately at that size or larger.
    bool Took(std::uint32_t address, std::uint16_t port, std::uint32_t length) const noexcept
    {
        const Peer& peer = peers_[IndexOf(address, port)];
        return peer.largest != 0 && peer.address == address && peer.port == port && length <= peer.largest;
    }

    // Notes that the system took a datagram of `length` bytes for the peer.
    void Note(std::uint32_t address, std::uint16_t port, std::uint32_t length) noexcept
    {
        Peer& peer = peers_[IndexOf(address, port)];
        if (peer.largest != 0 && peer.address == address && peer.port == port) {
            if (length > peer.largest)
                peer.largest = length;
            return;
        }
        peer = { address, port, length };
    }

    void Clear() noexcept
    {
        for (Peer& peer : peers_)
            peer = {};
    }

private:
    static constexpr unsigned int Entries = 64;

    static unsigned int IndexOf(std::uint32_t address, std::uint16_t port) noexcept
    {
        const std::uint32_t mixed = (address ^ (static_cast<std::uint32_t>(port) << 16) ^ port) * 0x9E3779B1u;
        return mixed >> 26;
    }

    struct Peer {
        std::uint32_t address = 0;
        std::uint16_t port = 0;
        std::uint32_t largest = 0; // 0: no peer here
    };
    Peer peers_[Entries] {};
};

} // namespace Halvrin::Platform::Sockets::Engine
