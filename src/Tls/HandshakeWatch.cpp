#include "HandshakeWatch.h"

#include <system_error>
#include <vector>

#include "Network/Link.h"

namespace Halvrin::Network::Tls::Impl {

HandshakeWatch::HandshakeWatch(Expired expired, void* userData)
    : expired_(expired)
    , userData_(userData)
{ }

HandshakeWatch::~HandshakeWatch()
{
    {
        std::lock_guard<std::mutex> guard(mutex_);
        stopping_ = true;
        changed_.notify_all();
    }
    if (thread_.joinable())
        thread_.join();
    for (const auto& entry : deadlines_)
        Link::Release(entry.second);
}

bool HandshakeWatch::Watch(Link::_Handle* link, std::chrono::milliseconds limit)
{
    std::lock_guard<std::mutex> guard(mutex_);
    try {
        if (!thread_.joinable())
            thread_ = std::thread([this] { Run(); });
        const auto entry = deadlines_.emplace(Clock::now() + limit, link);
        try {
            watched_.emplace(link, entry);
        } catch (...) {
            deadlines_.erase(entry);
            throw;
        }
    } catch (const std::exception&) {
        return false;
    }
    Link::AddRef(link);
    changed_.notify_all();
    return true;
}

void HandshakeWatch::Forget(Link::_Handle* link)
{
    {
        std::lock_guard<std::mutex> guard(mutex_);
        const auto found = watched_.find(link);
        if (found == watched_.end())
            return;
        deadlines_.erase(found->second);
        watched_.erase(found);
    }
    // Called from a hook of the link, whose owner holds a reference meanwhile: this
    // is never the last one.
    Link::Release(link);
}

void HandshakeWatch::Run()
{
    std::unique_lock<std::mutex> guard(mutex_);
    std::vector<Link::_Handle*> due;
    while (!stopping_) {
        if (deadlines_.empty()) {
            changed_.wait(guard);
            continue;
        }
        const Clock::time_point first = deadlines_.begin()->first;
        if (Clock::now() < first) {
            changed_.wait_until(guard, first);
            continue;
        }
        while (!deadlines_.empty() && deadlines_.begin()->first <= Clock::now()) {
            Link::_Handle* link = deadlines_.begin()->second;
            watched_.erase(link);
            deadlines_.erase(deadlines_.begin());
            due.push_back(link);
        }
        // The filter takes the link's lock; a hook holding it may be waiting for
        // this lock to forget the link, so it is let go first.
        guard.unlock();
        for (Link::_Handle* link : due) {
            expired_(link, userData_);
            Link::Release(link);
        }
        due.clear();
        guard.lock();
    }
}

} // namespace Halvrin::Network::Tls::Impl
