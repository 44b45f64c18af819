// Readiness reports of one collection, one per descriptor. A multishot poll posts a
// completion for every wake-up that comes after its last one was posted, so a socket
// that several datagrams reached between two collections is reported several times;
// each report would drive the socket's queue again, and all but the first find
// nothing left to read. epoll reports a descriptor once per wait, whatever happened
// to it since; merged here, the ring's reports are handled the same way.
#pragma once

#include <cstdint>
#include <cstring>

#include "engine/Poller.h"

namespace Halvrin::System::Engine {

class MergedReadiness {
public:
    // Starts a collection that stores its reports in `events`, at most `capacity`
    // of them (no more than MostReports).
    MergedReadiness(PollEvent* events, int capacity)
        : events_(events)
        , capacity_(capacity < MostReports ? capacity : MostReports)
    {
        std::memset(slots_, 0, sizeof(slots_));
    }

    // Adds a readiness report: its bits join an earlier one's for the same token, or
    // it takes the next place. `count` is the number of events stored so far (which
    // other reports may have added to); it grows only when a place was taken.
    void Add(std::uint64_t token, unsigned int readiness, int& count)
    {
        unsigned int slot = SlotOf(token);
        while (slots_[slot] != 0) {
            PollEvent& earlier = events_[slots_[slot] - 1];
            if (earlier.token == token) {
                earlier.readiness |= readiness;
                return;
            }
            slot = (slot + 1) & (SlotCount - 1);
        }
        slots_[slot] = static_cast<unsigned char>(count + 1);
        events_[count++] = { token, readiness, 0 };
    }

    int Capacity() const { return capacity_; }

    static constexpr int MostReports = 127;

private:
    // Twice the most reports, so that a probe stays short; a slot holds one more than
    // the place of its report (0: free).
    static constexpr unsigned int SlotCount = 256;
    static_assert(MostReports < SlotCount / 2 && MostReports < 256);

    static unsigned int SlotOf(std::uint64_t token)
    {
        return static_cast<unsigned int>((token * 0x9E3779B97F4A7C15ull) >> 56) & (SlotCount - 1);
    }

    PollEvent* const events_;
    const int capacity_;
    unsigned char slots_[SlotCount];
};

} // namespace Halvrin::System::Engine
