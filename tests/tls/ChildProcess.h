// A peer program run as a child process (openssl, python3): what the test writes goes
// to its standard input, its standard output is read with a time limit, and it is
// killed and reaped when the test ends, however the test ends. Its standard error
// goes to the test's own, where a failing test shows it.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "TestSupport.h"

namespace Halvrin::Testing::Tls {

class ChildProcess {
public:
    explicit ChildProcess(const std::vector<std::string>& arguments);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool Started() const { return pid_ > 0; }

    // The next line of output without its end; empty when none came in time or the
    // output ended.
    std::string ReadLine(std::chrono::milliseconds limit = Limit(std::chrono::milliseconds(30000)));

    // Lines until one that starts with `prefix`, which is returned; empty when none
    // came in time. The lines before it are dropped.
    std::string ReadLineStartingWith(
        const std::string& prefix, std::chrono::milliseconds limit = Limit(std::chrono::milliseconds(30000)));

    // Exactly `size` bytes of output; fewer when they did not come in time.
    std::string ReadBytes(std::size_t size, std::chrono::milliseconds limit = Limit(std::chrono::milliseconds(30000)));

    // Writes all of `data` to the child's input; false when it cannot take it.
    bool Write(const std::string& data);
    // Ends the child's input.
    void CloseInput();

    // Waits for the child to exit; its exit status, or -1 when it did not exit in
    // time (or was killed by a signal).
    int WaitForExit(std::chrono::milliseconds limit = Limit(std::chrono::milliseconds(30000)));

private:
    // Reads what is there within the limit into pending_; false on time-out or end.
    bool Fill(std::chrono::steady_clock::time_point deadline);

    int pid_ = -1;
    int input_ = -1;
    int output_ = -1;
    std::string pending_;
};

} // namespace Halvrin::Testing::Tls
