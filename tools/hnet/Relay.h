// The netcat part of listen and connect: standard input goes to one link, what the
// link receives goes to standard output.
//
// A thread of the relay reads standard input and sends it, holding back while more
// than a few megabytes are still queued on the link (a peer that reads slowly slows
// the reading of standard input down, instead of the queue growing without end).
// When standard input ends the link closes once all of it has been written
// (CloseWhenSent), unless the relay keeps it open for the peer to close. Received
// data is written to standard output from the link's callbacks, one at a time, and
// the next receive is posted only after the write: a slow reader of standard output
// slows the peer down through TCP.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "Network/Types.h"

namespace Hnet {

class Relay {
public:
    explicit Relay(bool keepOpen);
    ~Relay();
    Relay(const Relay&) = delete;
    Relay& operator=(const Relay&) = delete;

    // The owner's callbacks for the relayed link, on pool threads. Begin takes the
    // relay's reference and starts the work; it returns false when the relay already
    // has a link (the caller closes the extra one).
    bool Begin(Halvrin::Network::Link::_Handle* link);
    void Received(Halvrin::Network::Link::_Handle* link);
    void Closed(Halvrin::Network::Link::_Handle* link);

    // Waits until the link has closed, stops reading standard input and gives the
    // link back. The exit status of the command: 0, or 1 after a failure, whose line
    // it has printed with `prefix`.
    int Finish(const char* prefix);

private:
    void PumpStandardInput();
    void Fail(const std::string& reason);

    const bool keepOpen_;
    int wakePipe_[2] = { -1, -1 };

    std::mutex mutex_;
    std::condition_variable changed_;
    Halvrin::Network::Link::_Handle* link_ = nullptr; // the relay's reference, from Begin
    bool closed_ = false;
    std::string failure_;

    std::thread pump_;
};

} // namespace Hnet
