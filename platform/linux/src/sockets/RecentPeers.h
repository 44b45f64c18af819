// The peers a datagram socket has lately written to, each with the largest datagram
// the system took for it. A send to one of them, no larger, is all but certain to be
// taken again, which is what lets a send wait to be written together with others
// (see Overlapped.cpp) without a refusal going unreported.
#pragma once

#include <cstdint>

namespace Halvrin::Platform::Sockets::Engine {

class RecentPeers {
public:
    // Whether a datagram of `length` bytes to `address`:`port` (network order) went out
    // lately at that size or larger.
    bool Took(std::uint32_t address, std::uint16_t port, std::uint32_t length) const noexcept
    {
        for (const Peer& peer : peers_) {
            if (peer.largest != 0 && peer.address == address && peer.port == port)
                return length <= peer.largest;
        }
        return false;
    }

    // Notes that the system took a datagram of `length` bytes for the peer; a peer not
    // among them takes the place of the one noted longest ago.
    void Note(std::uint32_t address, std::uint16_t port, std::uint32_t length) noexcept
    {
        for (Peer& peer : peers_) {
            if (peer.largest != 0 && peer.address == address && peer.port == port) {
                if (length > peer.largest)
                    peer.largest = length;
                return;
            }
        }
        peers_[next_] = { address, port, length };
        next_ = (next_ + 1) % Kept;
    }

    void Clear() noexcept { *this = RecentPeers {}; }

private:
    static constexpr unsigned int Kept = 8;
    struct Peer {
        std::uint32_t address = 0;
        std::uint16_t port = 0;
        std::uint32_t largest = 0; // 0: no peer here
    };
    Peer peers_[Kept] {};
    unsigned int next_ = 0;
};

} // namespace Halvrin::Platform::Sockets::Engine
