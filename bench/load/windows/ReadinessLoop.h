// The load generator's readiness loop on Windows: WSAPoll over the sockets of one
// worker thread, level-triggered as epoll is used on Linux. It walks every socket on
// every wait, which is slower than epoll with many links; the load generator of a
// console tool needs it simple and correct rather than fast.
//
// WSAPoll cannot be told to watch for the peer's end alone: the end shows as a
// readable socket whose read returns 0, or as a hang-up. Windows releases before
// 10 (2004) do not report a connect that failed; a slot waiting for one then counts
// as stalled.
#pragma once

#include <chrono>
#include <cstdint>
#include <thread>
#include <unordered_map>
#include <vector>

#include "SocketCalls.h"

namespace Load {

// What a socket is watched for, and what a wait reports.
constexpr std::uint32_t Readable = 1u << 0;
constexpr std::uint32_t Writable = 1u << 1;
constexpr std::uint32_t PeerEnded = 1u << 2; // the peer's end of stream
constexpr std::uint32_t HungUp = 1u << 3;
constexpr std::uint32_t Failed = 1u << 4;

struct ReadyEvent {
    std::uint32_t events = 0;
    void* owner = nullptr;
};

inline void* OwnerOf(const ReadyEvent& event)
{
    return event.owner;
}

inline std::uint32_t ReadinessOf(const ReadyEvent& event)
{
    return event.events;
}

class ReadinessLoop {
public:
    bool Open() { return BenchSockets::StartWinsock(); }

    // Watches `socket` for `interest`, reporting it with `owner`.
    bool Add(BenchSockets::Socket socket, std::uint32_t interest, void* owner)
    {
        if (index_.count(socket) != 0)
            return false;
        index_[socket] = polls_.size();
        polls_.push_back(WSAPOLLFD { socket, ToPoll(interest), 0 });
        owners_.push_back(owner);
        return true;
    }

    bool Change(BenchSockets::Socket socket, std::uint32_t interest, void* owner)
    {
        const auto found = index_.find(socket);
        if (found == index_.end())
            return false;
        polls_[found->second].events = ToPoll(interest);
        owners_[found->second] = owner;
        return true;
    }

    void Remove(BenchSockets::Socket socket)
    {
        const auto found = index_.find(socket);
        if (found == index_.end())
            return;
        // The last entry takes the place of the one removed.
        const std::size_t at = found->second;
        index_.erase(found);
        if (at + 1 != polls_.size()) {
            polls_[at] = polls_.back();
            owners_[at] = owners_.back();
            index_[polls_[at].fd] = at;
        }
        polls_.pop_back();
        owners_.pop_back();
    }

    // The socket is about to be closed: a closed handle must leave the poll set, as
    // Windows hands its number out again at once.
    void Closing(BenchSockets::Socket socket) { Remove(socket); }

    // Waits up to `milliseconds` for sockets that are ready: their count, or -1 when
    // the wait failed. With more ready than `size`, the next wait starts after the
    // last one reported, so that every socket has its turn.
    int Wait(ReadyEvent* events, int size, int milliseconds)
    {
        if (polls_.empty()) {
            // WSAPoll refuses an empty set; nothing can become ready but by the time.
            std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
            return 0;
        }
        const int ready = WSAPoll(polls_.data(), static_cast<ULONG>(polls_.size()), milliseconds);
        if (ready == SOCKET_ERROR)
            return -1;
        int count = 0;
        const std::size_t total = polls_.size();
        for (std::size_t step = 0; step < total && ready > 0 && count < size; ++step) {
            const std::size_t at = (start_ + step) % total;
            const short seen = polls_[at].revents;
            if (seen == 0)
                continue;
            events[count].events = FromPoll(seen);
            events[count].owner = owners_[at];
            ++count;
            if (count == size)
                start_ = (at + 1) % total;
        }
        return count;
    }

private:
    static short ToPoll(std::uint32_t interest)
    {
        short events = 0;
        if (interest & (Readable | PeerEnded))
            events |= POLLRDNORM;
        if (interest & Writable)
            events |= POLLWRNORM;
        return events;
    }

    static std::uint32_t FromPoll(short seen)
    {
        std::uint32_t events = 0;
        if (seen & (POLLRDNORM | POLLRDBAND))
            events |= Readable;
        if (seen & POLLWRNORM)
            events |= Writable;
        if (seen & POLLHUP)
            events |= HungUp | PeerEnded;
        if (seen & (POLLERR | POLLNVAL))
            events |= Failed;
        return events;
    }

    std::vector<WSAPOLLFD> polls_;
    std::vector<void*> owners_; // by the same index
    std::unordered_map<BenchSockets::Socket, std::size_t> index_;
    std::size_t start_ = 0;
};

} // namespace Load
