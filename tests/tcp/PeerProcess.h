// A python3 peer (peer.py beside this file) run as a child process: its lines of
// output are read with a time limit, and it is killed and reaped when the test ends,
// however the test ends. The Linux headers stay in PeerProcess.cpp, whose poll
// macros would clash with the socket layer's names.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "TestSupport.h"

namespace Halvrin::Testing {

class PeerProcess {
public:
    // Starts `python3 peer.py arguments...`.
    explicit PeerProcess(const std::vector<std::string>& arguments);
    ~PeerProcess();
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;

    bool Started() const { return pid_ > 0; }

    // The next line the peer printed, without its end; empty when none came in time.
    std::string ReadLine(std::chrono::milliseconds limit = Limit(std::chrono::milliseconds(30000)));

private:
    int pid_ = -1;
    int output_ = -1;
    std::string pending_;
};

} // namespace Halvrin::Testing
