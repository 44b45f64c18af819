// The netcat part of listen and connect: standard input goes to one link, what the
// link receives goes to standard output, and each direction ends on its own.
//
// A thread of the relay reads standard input and sends it, holding back while more
// than a few megabytes are still queued on the link (a peer that reads slowly slows
// the reading of standard input down, instead of the queue growing without end).
// Received data is written to standard output from the link's callbacks, one at a
// time, and the next receive is posted only after the write: a slow reader of
// standard output slows the peer down through TCP.
//
// The two directions end independently. When standard input ends, the relay shuts
// the sending side down once all of it has been written (or, without the half-close,
// leaves it open until the peer ends) and goes on receiving. When the peer ends its
// stream, standard output is finished (closed, so that a program reading it sees its
// end) and standard input goes on being sent until it ends. The link closes once both
// directions have ended; a link that closes earlier was reset or failed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "HostPlatform.h"
#include "Network/Types.h"
#include "RelayOptions.h"
#include "TlsOptions.h"

namespace Hnet {

class Relay {
public:
    // `ending`: how the sending side is ended and the link closed (through TLS, the
    // close_notify goes first).
    Relay(const RelayOptions& options, LinkEnding ending);
    ~Relay();
    Relay(const Relay&) = delete;
    Relay& operator=(const Relay&) = delete;

    // The owner's callbacks for the relayed link, on pool threads. Begin takes the
    // relay's reference and starts the work; it returns false when the relay already
    // has a link (the caller closes the extra one).
    bool Begin(Halvrin::Network::Link::_Handle* link);
    void Received(Halvrin::Network::Link::_Handle* link);
    void Closed(Halvrin::Network::Link::_Handle* link);
    // A connection that failed before the relay was told of it (a TLS handshake that
    // failed): the command ends with this reason.
    void FailedBeforeOpening(const std::string& reason);

    // Waits until the link has closed, stops reading standard input and gives the
    // link back. The exit status of the command: 0 when both directions ended, or 1
    // after a reset or a failure, whose line it has printed with `prefix`.
    int Finish(const char* prefix);

private:
    void PumpStandardInput();
    // Standard input ended at `inputEnd`, and the link has written all of it.
    void InputEnded(Halvrin::Network::Link::_Handle* link, std::chrono::steady_clock::time_point inputEnd);
    void PeerEnded(Halvrin::Network::Link::_Handle* link);
    void QuitLater(Halvrin::Network::Link::_Handle* link, std::chrono::steady_clock::time_point inputEnd);
    void Fail(const std::string& reason);

    const RelayOptions options_;
    const LinkEnding ending_;
    StandardInput input_;

    std::mutex mutex_;
    std::condition_variable changed_;
    Halvrin::Network::Link::_Handle* link_ = nullptr; // the relay's reference, from Begin
    bool inputEnded_ = false; // standard input has ended and the link has written all of it
    bool peerEnded_ = false; // the peer's end of stream has been handed on
    bool closeRequested_ = false; // the relay asked the link to close: that close is no failure
    bool closed_ = false;
    unsigned long long bytesSent_ = 0; // of standard input, handed to Send
    unsigned long long bytesReceived_ = 0;
    std::string failure_;

    std::thread pump_;
};

} // namespace Hnet
