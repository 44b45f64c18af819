// The time limit of handshakes: links of one filter still shaking hands, by deadline,
// and a thread of its own that hands each one whose deadline has passed to the
// filter. The thread starts with the first link watched, so a filter without a limit
// has none. Each watched link is held by a reference of the watch, so the thread never
// reaches a destroyed link.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "Network/Types.h"

namespace Halvrin::Network::Tls::Impl {

class HandshakeWatch {
public:
    using Clock = std::chrono::steady_clock;
    // Called on the watch's thread, with no lock of the watch held and a reference
    // of the watch on the link.
    using Expired = void (*)(Link::_Handle* link, void* userData);

    HandshakeWatch(Expired expired, void* userData);
    // Stops the thread and gives back the references still held.
    ~HandshakeWatch();
    HandshakeWatch(const HandshakeWatch&) = delete;
    HandshakeWatch& operator=(const HandshakeWatch&) = delete;

    // Watches the link until `limit` from now. False when the thread cannot be
    // started or no memory is left; the link is not watched then.
    bool Watch(Link::_Handle* link, std::chrono::milliseconds limit);

    // The link's handshake ended (or the link closed): no longer watched. Nothing for
    // a link not watched.
    void Forget(Link::_Handle* link);

private:
    void Run();

    Expired expired_;
    void* userData_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::multimap<Clock::time_point, Link::_Handle*> deadlines_;
    std::unordered_map<Link::_Handle*, std::multimap<Clock::time_point, Link::_Handle*>::iterator> watched_;
    bool stopping_ = false;
    std::thread thread_;
};

} // namespace Halvrin::Network::Tls::Impl
