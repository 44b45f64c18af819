// A filter chain of pass-through filters, whose hooks only hand each event on to
// their neighbour: what a chain costs a link, with nothing of a filter's own work.
// A filter of the caller's (TLS, say) may stand first, next to the socket.
#pragma once

#include <vector>

#include "Network/Types.h"

namespace EchoServers {

class PassThroughChain {
public:
    // `outer` (when not null; it stays the caller's, who destroys it after the chain)
    // and then `length` pass-through filters; with neither there is no chain at all
    // (Handle() is null).
    explicit PassThroughChain(unsigned int length, Halvrin::Network::Filter::_Handle* outer = nullptr);
    // Destroys the chain and its filters: after whatever uses the chain is gone.
    ~PassThroughChain();
    PassThroughChain(const PassThroughChain&) = delete;
    PassThroughChain& operator=(const PassThroughChain&) = delete;

    // Null when a filter or the chain could not be made (or the length is 0).
    Halvrin::Network::FilterChain::_Handle* Handle() const { return chain_; }
    bool Complete() const { return complete_; }

private:
    Halvrin::Network::FilterChain::_Handle* chain_ = nullptr;
    std::vector<Halvrin::Network::Filter::_Handle*> filters_;
    bool complete_ = true;
};

} // namespace EchoServers
