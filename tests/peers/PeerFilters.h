// Filter chains for the peer tests: one filter that passes every event on, so that a
// test runs the same traffic with and without the filtered paths of the link, and one
// that ends the stream when a marker arrives, as a protocol with a closing message of
// its own would (an encrypted stream's closing record).
#pragma once

#include <string>

#include "Network/Filter.h"
#include "Network/FilterChain.h"

namespace Halvrin::Testing {

namespace Net = ::Halvrin::Network;

enum class PeerChain { None, Passing, EndsAtMarker };

// For test names.
std::string ChainName(PeerChain chain);

// The chain and its filter, destroyed together; Get is null for PeerChain::None.
class PeerFilterChain {
public:
    explicit PeerFilterChain(PeerChain kind);
    ~PeerFilterChain();
    PeerFilterChain(const PeerFilterChain&) = delete;
    PeerFilterChain& operator=(const PeerFilterChain&) = delete;

    Net::FilterChain::_Handle* Get() const { return chain_; }

    // The byte at which the EndsAtMarker filter ends the stream: a received event
    // whose last byte it is passes on what came before it, then an empty event. A
    // test sends it last, and nowhere else.
    static constexpr unsigned char Marker = 0xFF;

private:
    Net::FilterChain::_Handle* chain_ = nullptr;
    Net::Filter::_Handle* filter_ = nullptr;
};

} // namespace Halvrin::Testing
