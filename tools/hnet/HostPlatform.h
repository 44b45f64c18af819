// What hnet needs of the system it runs on, one file per system: standard input,
// output and error, Ctrl-C and its kin, whether standard error is a terminal, and
// the few name and port look-ups made before the library is started.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

namespace Hnet {

// Opens the null device on standard input, output and error where the program was
// started with them closed (`<&-` in a shell), before anything else opens a file:
// otherwise the first socket or pipe the program makes may take the place of one of
// them, and the relay would read its own descriptor as standard input. A closed
// standard input then reads as empty. All three carry bytes as they are: no line
// endings are translated on the way in or out.
void PrepareStandardStreams();

// Writes all of `size` bytes to standard output; false, with what went wrong in
// `problem`, on failure.
bool WriteStandardOutput(const char* data, std::size_t size, std::string& problem);

// Nothing more will be written to standard output: closing it lets a program that
// reads it see the end now, while standard input may go on being sent for a long
// time. It is pointed at the null device rather than left closed, so that no file
// opened later takes its place.
void FinishStandardOutput();

// Standard input for a thread that reads it until it ends, and a way for another
// thread to stop that reading at any time.
class StandardInput {
public:
    enum class Outcome { Data, End, Stopped, Failed };

    StandardInput();
    ~StandardInput();
    StandardInput(const StandardInput&) = delete;
    StandardInput& operator=(const StandardInput&) = delete;

    // Empty when the reading can be used; otherwise why not.
    const std::string& Problem() const { return problem_; }

    // Waits for standard input, or for Stop. Data: `got` bytes (at least one) are in
    // `buffer`. Failed: `problem` says why.
    Outcome Read(char* buffer, std::size_t size, std::size_t& got, std::string& problem);

    // Waits up to `timeout` for Stop; true once it was called.
    bool WaitForStop(std::chrono::milliseconds timeout);

    // Ends a Read that waits, and makes every later Read and WaitForStop return at once.
    void Stop();

private:
    struct State;
    std::shared_ptr<State> state_;
    std::string problem_;
};

// Ctrl-C and its kin, for the commands that run until interrupted. Call before the
// thread pool is made: on Linux the signals are blocked, so that every thread
// inherits the mask and none is interrupted in the middle of a call; on Windows a
// console control handler takes Ctrl-C, Ctrl-Break and the closing of the console.
void PrepareForInterrupts();

// Waits up to `timeout` for an interrupt; true when one arrived.
bool WaitForInterrupt(std::chrono::milliseconds timeout);

// Writing to a pipe whose reader has gone then fails as a write, instead of ending
// the program.
void IgnoreBrokenPipe();

// Whether standard error is a terminal (the progress line then rewrites itself).
bool StandardErrorIsTerminal();

// Dotted IPv4 text for `host`: the text itself when it is one, otherwise the first
// IPv4 address the resolver gives. Empty when there is none.
std::string LookUpIPv4(const std::string& host);

// A port of `address` that was free a moment ago for TCP (or UDP): 0 when none was
// found.
unsigned short ProbeFreePort(const std::string& address, bool udp);

} // namespace Hnet
