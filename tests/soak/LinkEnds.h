// The soak test's record of every link end it has seen (one per link of the connector
// and one per link of the acceptor), and the list of ends that are open, from which
// the test's threads pick the links they work on.
//
// Each open end is held through a HeldLink, which owns one reference of the program
// to the link: a thread that picked an end can use its handle for as long as it holds
// the HeldLink, also after the link has closed. The records themselves stay until the
// test ends, so that their figures can be summed up after the links are gone.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "FrameFormat.h"
#include "LoopbackSupport.h"
#include "Network/Link.h"

namespace Halvrin::Testing::Soak {

enum class Side { Connecting = 0, Accepting = 1 };

// What a callback or filter hook of the link is asked to do at its next received data.
enum class PendingClose : int { None = 0, InReceived = 1, InFilter = 2 };

struct LinkEnd {
    LinkEnd(std::uint32_t id, Side side, Network::Link::_Handle* link)
        : id(id)
        , side(side)
        , link(link)
    { }

    const std::uint32_t id; // also the stream named by the frames this end sends
    const Side side;
    Network::Link::_Handle* const link; // valid while a HeldLink of it exists

    std::atomic<bool> closeRequested { false }; // this end called Close or CloseWhenSent
    std::atomic<bool> closed { false }; // its owner reported it closed
    std::atomic<bool> closedEarly { false }; // ... before the owners were destroyed
    std::atomic<int> pendingClose { static_cast<int>(PendingClose::None) };
    std::atomic<std::uint64_t> sent { 0 }; // bytes of frames that Send took
    std::atomic<int> receivesPosted { 0 };
    // The other end of the same connection, once both have opened.
    std::atomic<LinkEnd*> peer { nullptr };

    // The next frame of each lane. A program thread's lane is used by that thread
    // only; the callback lane only inside the link's callbacks, under its lock; the
    // cross lane, on which callbacks of other links send, under crossLaneLock.
    std::uint32_t laneSequence[kLanes] {};
    std::mutex crossLaneLock;
    // Fed only while the link's read stream is held (inside a callback of the link,
    // or between LockReadStream and UnlockReadStream).
    FrameVerifier verifier;
};

// One reference of the program to an open end's link, given back when the last
// thread that holds the end lets go of it.
class HeldLink {
public:
    explicit HeldLink(LinkEnd* end)
        : end_(end)
    {
        Network::Link::AddRef(end->link);
    }
    ~HeldLink() { Network::Link::Release(end_->link); }
    HeldLink(const HeldLink&) = delete;
    HeldLink& operator=(const HeldLink&) = delete;

    LinkEnd* End() const { return end_; }

private:
    LinkEnd* end_;
};

class LinkEndRegistry {
public:
    // A new end for a link that has just been opened (called in its opened callback),
    // holding a reference to it and counted as open. `connection` is the connecting
    // end's port, which both ends know; the end is paired with the oldest unpaired end
    // of the other side on the same port (a port may be used again by a later
    // connection once the earlier one is gone).
    LinkEnd* Open(Side side, Network::Link::_Handle* link, unsigned short connection)
    {
        std::lock_guard<std::mutex> guard(mutex_);
        ends_.push_back(std::make_unique<LinkEnd>(static_cast<std::uint32_t>(ends_.size() + 1), side, link));
        LinkEnd* end = ends_.back().get();
        open_.push_back(std::make_shared<HeldLink>(end));
        ++openCount_[static_cast<int>(side)];
        std::deque<LinkEnd*>& waiting = unpaired_[1 - static_cast<int>(side)][connection];
        if (waiting.empty()) {
            unpaired_[static_cast<int>(side)][connection].push_back(end);
        } else {
            LinkEnd* peer = waiting.front();
            waiting.pop_front();
            end->peer = peer;
            peer->peer = end;
        }
        return end;
    }

    // The end is closed (called in its closed callback). The reference goes back when
    // no thread holds the end any more.
    void Closed(LinkEnd* end)
    {
        std::shared_ptr<HeldLink> held;
        {
            std::lock_guard<std::mutex> guard(mutex_);
            for (std::size_t i = 0; i < open_.size(); ++i) {
                if (open_[i]->End() == end) {
                    held = std::move(open_[i]);
                    open_[i] = std::move(open_.back());
                    open_.pop_back();
                    --openCount_[static_cast<int>(end->side)];
                    break;
                }
            }
            changed_.notify_all();
        }
        // `held` is dropped here, outside the lock: it may destroy the link.
    }

    // A random open end, or null when none is open.
    std::shared_ptr<HeldLink> Pick()
    {
        std::lock_guard<std::mutex> guard(mutex_);
        if (open_.empty())
            return nullptr;
        return open_[RandomBetween(0, static_cast<unsigned int>(open_.size() - 1))];
    }

    std::vector<std::shared_ptr<HeldLink>> OpenEnds()
    {
        std::lock_guard<std::mutex> guard(mutex_);
        return open_;
    }

    std::size_t OpenCount(Side side)
    {
        std::lock_guard<std::mutex> guard(mutex_);
        return openCount_[static_cast<int>(side)];
    }

    // Waits until fewer than `wanted` ends of `side` are open (counting `pending`
    // ones about to open) or `stop` is set; re-checked whenever an end closes or Wake
    // is called. The limit only guards against a wake-up that never comes.
    void WaitForRoom(Side side, std::size_t wanted, const std::atomic<std::size_t>& pending,
        const std::atomic<bool>& stop, std::chrono::milliseconds limit)
    {
        std::unique_lock<std::mutex> guard(mutex_);
        changed_.wait_for(
            guard, limit, [&] { return stop.load() || openCount_[static_cast<int>(side)] + pending.load() < wanted; });
    }

    void Wake()
    {
        std::lock_guard<std::mutex> guard(mutex_);
        changed_.notify_all();
    }

    // Every end seen so far; only once the test's threads and the owners are done.
    std::vector<LinkEnd*> AllEnds()
    {
        std::lock_guard<std::mutex> guard(mutex_);
        std::vector<LinkEnd*> all;
        for (const auto& end : ends_)
            all.push_back(end.get());
        return all;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::unique_ptr<LinkEnd>> ends_;
    std::vector<std::shared_ptr<HeldLink>> open_;
    std::size_t openCount_[2] {};
    std::map<unsigned short, std::deque<LinkEnd*>> unpaired_[2];
};

} // namespace Halvrin::Testing::Soak
