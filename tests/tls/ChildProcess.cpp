/*
 * Spawns a program with a pipe on its standard input and another on its standard output, and talks
 * to it against deadlines. Fill is the one place that reads the output pipe. It appends to
 * pending_, from which the line and byte readers cut what they return, so bytes beyond one request
 * wait for the next. WaitForExit also calls Fill, so output drained while waiting can still be
 * read afterwards. A value of -1 in pid_, input_ or output_ means there is nothing to reap or
 * close.
 */
#include "ChildProcess.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace Halvrin::Testing::Tls {

ChildProcess::ChildProcess(const std::vector<std::string>& arguments)
{
    int input[2];
    int output[2];
    if (pipe(input) != 0)
        return;
    if (pipe(output) != 0) {
        close(input[0]);
        close(input[1]);
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
    // The child drops its copies of the parent's ends. If it kept the write end of its own input,
    // it would never see that input end.
    posix_spawn_file_actions_addclose(&actions, input[1]);
    posix_spawn_file_actions_addclose(&actions, output[0]);

    // argv points into these strings, so the copies must outlive the spawn call.
    std::vector<std::string> all = arguments;
    std::vector<char*> argv;
    for (std::string& argument : all)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0)
        pid_ = pid;
    posix_spawn_file_actions_destroy(&actions);
    close(input[0]);
    // While the parent held this write end, reading the output would never report its end. After a
    // failed spawn no writer is left, so the first read ends at once.
    close(output[1]);
    input_ = input[1];
    output_ = output[0];
    // A child that exits before reading everything must not end the test by SIGPIPE.
    signal(SIGPIPE, SIG_IGN);
}

ChildProcess::~ChildProcess()
{
    // The check matters because kill with -1 would signal every process it may reach. Killing
    // first keeps the wait from blocking on a child that still runs.
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (input_ >= 0)
        close(input_);
    if (output_ >= 0)
        close(output_);
}

bool ChildProcess::Fill(std::chrono::steady_clock::time_point deadline)
{
    if (output_ < 0)
        return false;
    const auto left
        = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0)
        return false;
    pollfd watched { output_, POLLIN, 0 };
    if (poll(&watched, 1, static_cast<int>(left.count())) <= 0)
        return false;
    char buffer[65536];
    const ssize_t got = read(output_, buffer, sizeof(buffer));
    // End of output and a read error are treated alike. pending_ stays, so bytes that came earlier
    // can still be taken.
    if (got <= 0) {
        close(output_);
        output_ = -1;
        return false;
    }
    pending_.append(buffer, static_cast<std::size_t>(got));
    return true;
}

std::string ChildProcess::ReadLine(std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // With "ok\r\n" pending, end is 3: four characters leave the buffer and "ok" is returned.
        // An unterminated last line is not returned but stays in pending_.
        const auto end = pending_.find('\n');
        if (end != std::string::npos) {
            std::string line = pending_.substr(0, end);
            pending_.erase(0, end + 1);
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            return line;
        }
        if (!Fill(deadline))
            return {};
    }
}

std::string ChildProcess::ReadLineStartingWith(const std::string& prefix, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto left
            = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return {};
        // An empty result may be a blank line or no line at all. Noting beforehand whether a line
        // was buffered tells them apart; once the output has ended with none buffered, the loop
        // stops instead of spinning until the limit.
        const bool hadLine = pending_.find('\n') != std::string::npos;
        std::string line = ReadLine(left);
        if (line.rfind(prefix, 0) == 0)
            return line;
        if (line.empty() && !hadLine && output_ < 0)
            return {};
    }
}

std::string ChildProcess::ReadBytes(std::size_t size, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (pending_.size() < size) {
        if (!Fill(deadline))
            break;
    }
    // With 5 bytes pending, a request for 3 leaves 2, and a request for 8 that runs out of time
    // returns the 5.
    const std::size_t taken = std::min(size, pending_.size());
    std::string bytes = pending_.substr(0, taken);
    pending_.erase(0, taken);
    return bytes;
}

bool ChildProcess::Write(const std::string& data)
{
    std::size_t written = 0;
    while (written < data.size()) {
        const ssize_t result = write(input_, data.data() + written, data.size() - written);
        if (result < 0 && errno == EINTR)
            continue;
        if (result <= 0)
            return false;
        // A pipe may accept only part of the data, so the next write resumes after what was taken.
        written += static_cast<std::size_t>(result);
    }
    return true;
}

void ChildProcess::CloseInput()
{
    if (input_ >= 0) {
        close(input_);
        input_ = -1;
    }
}

int ChildProcess::WaitForExit(std::chrono::milliseconds limit)
{
    if (pid_ <= 0)
        return -1;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    // No timed wait for a child exists; its output ending is the sign to look, and the
    // output is drained meanwhile so that the child never blocks on a full pipe.
    for (;;) {
        const pid_t done = waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            // Once reaped, the pid may be reused by the system, so it is forgotten before the
            // destructor could signal it. A second call therefore returns -1.
            pid_ = -1;
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        if (std::chrono::steady_clock::now() > deadline)
            return -1;
        if (output_ >= 0) {
            // The wait is cut into slices of at most 50 ms, so that a silent child's exit is
            // noticed soon.
            Fill(std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(50)));
        } else {
            // The output is closed: poll on nothing for a moment until the child is reaped.
            poll(nullptr, 0, 10);
        }
    }
}

} // namespace Halvrin::Testing::Tls
