// A filter whose hooks write "<name>:<event>" into a shared trace and pass the event
// on unchanged, so that a test can read the path an event took through a chain.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "Network/Filter.h"

namespace Halvrin::Network::Testing {

// Each method holds the mutex for its whole body, so hooks on different threads can record while a
// test reads. Events stand in the order in which their Add calls got the lock.
class Trace {
public:
    void Add(std::string event)
    {
        std::lock_guard<std::mutex> guard(mutex_);
        events_.push_back(std::move(event));
    }
    // Returns a copy made under the lock, so events added later don't change what the caller
    // compares.
    std::vector<std::string> Events()
    {
        std::lock_guard<std::mutex> guard(mutex_);
        return events_;
    }
    void Clear()
    {
        std::lock_guard<std::mutex> guard(mutex_);
        events_.clear();
    }

private:
    std::mutex mutex_;
    std::vector<std::string> events_;
};

// Owns its filter handle and registers its own address as the hooks' data. It must therefore stay
// in place while events can reach it, and a copy would destroy the same handle twice.
class TracingFilter {
public:
    // Which hooks the filter registers; the others stay unset.
    enum Hooks : unsigned { Opened = 1, Closed = 2, Send = 4, Received = 8, All = 15 };

    // `hooks` is a bit mask: Opened | Send is 5, which sets those two hooks and leaves closed and
    // received unset. The trace is held by reference and must outlive the filter's events.
    TracingFilter(std::string name, Trace& trace, unsigned hooks = All)
        : name_(std::move(name))
        , trace_(trace)
        , handle_(Filter::CreateHandle())
    {
        if (hooks & Opened)
            Filter::SetOnLinkOpened(handle_, &OnOpened, this);
        if (hooks & Closed)
            Filter::SetOnLinkClosed(handle_, &OnClosed, this);
        if (hooks & Send)
            Filter::SetOnSend(handle_, &OnSend, this);
        if (hooks & Received)
            Filter::SetOnReceived(handle_, &OnReceived, this);
    }
    ~TracingFilter() { Filter::DestroyHandle(handle_); }
    TracingFilter(const TracingFilter&) = delete;
    TracingFilter& operator=(const TracingFilter&) = delete;

    Filter::_Handle* Handle() const { return handle_; }

private:
    static void OnOpened(Filter::_Handle* next, Link::_Handle* link, void* self)
    {
        // Recorded before passing on, so this filter's entry precedes those of the filters after
        // it.
        static_cast<TracingFilter*>(self)->Record("opened");
        Filter::DoOnLinkOpened(next, link);
    }
    static void OnClosed(Filter::_Handle* prev, Link::_Handle* link, void* self)
    {
        static_cast<TracingFilter*>(self)->Record("closed");
        Filter::DoOnLinkClosed(prev, link);
    }
    // Sends travel towards `prev`, against received data: with A added before B, a send traces
    // "B:send", "A:send", and a receive "A:received", "B:received".
    static void OnSend(
        Filter::_Handle* prev, Link::_Handle* link, System::SmartHeap::_Block* block, unsigned int size, void* self)
    {
        static_cast<TracingFilter*>(self)->Record("send");
        Filter::DoOnSend(prev, link, block, size);
    }
    static void OnReceived(
        Filter::_Handle* next, Link::_Handle* link, System::SmartHeap::_Block* block, unsigned int size, void* self)
    {
        static_cast<TracingFilter*>(self)->Record("received");
        Filter::DoOnReceived(next, link, block, size);
    }

    void Record(const char* event) { trace_.Add(name_ + ":" + event); }

    std::string name_;
    Trace& trace_;
    Filter::_Handle* handle_;
};

} // namespace Halvrin::Network::Testing
