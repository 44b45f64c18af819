/*
 * Runs the python script as a child whose standard output goes into a pipe, and hands that output
 * back one line at a time. The constructor keeps the pid and the pipe's read end; ReadLine polls
 * that descriptor and buffers what it reads, and the destructor kills and reaps the child before
 * closing it. A failed spawn throws nothing and leaves the pid at -1.
 */
#include "PeerProcess.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace Halvrin::Testing {
namespace {

std::string ScriptPath()
{
    std::string here = __FILE__;
    // The + 1 keeps the slash; without one, npos + 1 wraps to 0 and the bare script name is left.
    return here.substr(0, here.find_last_of('/') + 1) + "peer.py";
}

} // namespace

PeerProcess::PeerProcess(const std::vector<std::string>& arguments)
{
    int output[2];
    if (pipe(output) != 0)
        return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, output[0]);

    std::vector<std::string> all { "python3", ScriptPath() };
    all.insert(all.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& argument : all)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, "python3", &actions, nullptr, argv.data(), environ) == 0)
        pid_ = pid;
    posix_spawn_file_actions_destroy(&actions);
    // While the parent held a write end, read would not report the end of output after the child
    // exits.
    close(output[1]);
    output_ = output[0];
}

PeerProcess::~PeerProcess()
{
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (output_ >= 0)
        close(output_);
}

std::string PeerProcess::ReadLine(std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto end = pending_.find('\n');
        if (end != std::string::npos) {
            std::string line = pending_.substr(0, end);
            // One read may bring several lines or part of one: "OK\nab" returns "OK" and keeps
            // "ab" for the next call.
            pending_.erase(0, end + 1);
            return line;
        }
        const auto left
            = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd entry { output_, POLLIN, 0 };
        if (left.count() <= 0 || poll(&entry, 1, static_cast<int>(left.count())) <= 0)
            return {};
        char buffer[256];
        const ssize_t got = read(output_, buffer, sizeof(buffer));
        if (got <= 0)
            return {};
        pending_.append(buffer, static_cast<std::size_t>(got));
    }
}

} // namespace Halvrin::Testing
