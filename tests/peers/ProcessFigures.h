// What the peer tests measure of their own process through /proc (descriptors open,
// resident memory, the processor time of one thread) and the descriptor limit that
// some of them lower for a while.
#pragma once

#include <string>
#include <vector>

namespace Halvrin::Testing {

// The descriptors open in the process, not counting the one that lists them.
int OpenDescriptors();

// The numbers of the open descriptors that are sockets.
std::vector<int> SocketDescriptors();

// The process's resident memory (VmRSS), in bytes; -1 when it cannot be read.
long long ResidentBytes();

// The processor time (user and system) of one thread of this process, found by its
// name. The thread's stat file is opened once, here, so that it can still be read
// while the process has no descriptor left.
class ThreadCpuTime {
public:
    // The first thread named `name`; Found() is false when there is none.
    explicit ThreadCpuTime(const std::string& name);
    ~ThreadCpuTime();
    ThreadCpuTime(const ThreadCpuTime&) = delete;
    ThreadCpuTime& operator=(const ThreadCpuTime&) = delete;

    bool Found() const { return stat_ >= 0; }
    // Milliseconds of processor time so far, at the clock tick's resolution; -1 once
    // the thread is gone.
    long long Milliseconds() const;

private:
    int stat_ = -1;
};

// The soft limit on descriptors, lowered or raised for one test and put back on every
// way out of it, with descriptors taken to use up whatever numbers are left below it.
class DescriptorLimit {
public:
    DescriptorLimit();
    ~DescriptorLimit() { Restore(); }
    DescriptorLimit(const DescriptorLimit&) = delete;
    DescriptorLimit& operator=(const DescriptorLimit&) = delete;

    // Takes every free descriptor number below `number`, so that the next descriptor
    // opened is numbered `number` or above; how many it took.
    int TakeAllBelow(int number);
    // Lowers the soft limit to `soft` descriptors; false when it cannot.
    bool Lower(unsigned long soft);
    // Raises the soft limit to at least `soft` descriptors, as far as the hard limit
    // allows; false when even that is below `soft`.
    bool Raise(unsigned long soft);
    // Gives the taken descriptors back and the limit found at construction.
    void Restore();

private:
    unsigned long savedSoft_ = 0;
    bool saved_ = false;
    bool changed_ = false;
    std::vector<int> taken_;
};

} // namespace Halvrin::Testing
