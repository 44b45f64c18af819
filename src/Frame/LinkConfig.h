// The configuration of one TCP link: the link's socket options by key name.
//
// The object is a member of its TCP link and lives exactly as long as the link; it is
// never allocated or freed on its own and never closes the socket. The link calls
// MarkSocketClosed once it has closed the socket; from then on every SetValue and
// GetValue fails with SocketOptionFailed without a socket call.
#pragma once

#include <atomic>

#include "Frame/ILinkConfig.h"
#include "Frame/OptionTable.h"

namespace Halvrin::Network::Impl::TCP {

class LinkConfig final : public ILinkConfig {
public:
    explicit LinkConfig(Sockets::SOCKET socket) noexcept
        : socket_(socket)
    { }

    bool SetValue(const char* key, int value) override;
    bool SetValue(const char* key, bool value) override;
    bool GetValue(const char* key, int* value) override;
    bool GetValue(const char* key, bool* value) override;

    // Called by the link after it has closed the socket, from whichever thread closed
    // it; calls already past this check meet a closed handle, which the socket layer
    // refuses, so they fail the same way.
    void MarkSocketClosed() noexcept { socket_.store(Sockets::INVALID_SOCKET, std::memory_order_release); }

private:
    bool SetRaw(const char* key, int value);
    bool GetRaw(const char* key, int* value);

    std::atomic<Sockets::SOCKET> socket_;
};

} // namespace Halvrin::Network::Impl::TCP
