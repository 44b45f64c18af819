// A connected pair of loopback TCP sockets: writing a byte into the sender makes the
// receiver readable, which wakes a connect that watches the receiver.
//
// The interrupter holds no lock. Set (usually on another thread than the waiting
// connect) and Reset may run at the same time: send and recv on the two ends do not
// interfere, and both ends are non-blocking, so neither call ever waits.
#pragma once

#include "Frame/IInterrupter.h"
#include "Frame/SocketHolder.h"

namespace Halvrin::Network::Impl {

class Interrupter final : public IInterrupter {
public:
    // Builds the pair through a temporary loopback listener. Throws SetupFailed,
    // without storing a last error, when a socket cannot be created, bound, listened
    // on, connected or accepted, or when the accepted connection is not the sender's;
    // no socket is left open then.
    Interrupter();

    // Closes the sender, then the receiver.
    ~Interrupter() override;

    bool Set() override;
    bool Reset(bool* wasSet) override;
    Sockets::SOCKET GetSocket() override;

private:
    SocketHolder receiver_; // the accepted end: readable while the interrupter is set
    SocketHolder sender_; // the connecting end: Set writes into it
};

} // namespace Halvrin::Network::Impl
