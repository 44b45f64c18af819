// The table that turns SOCKET handles into socket records.
//
// A handle is a slot number (low 20 bits) and the slot's generation (the 11 bits
// above). Closing a socket moves its slot to the next generation, so the old handle
// never names a record again, whatever descriptor numbers the kernel hands out. Slots
// are reused in the order they were freed and only once many are free, so a slot
// comes back long after its last use.
#pragma once

#include <cstdint>

#include "sockets/SocketRecord.h"

namespace Halvrin::Platform::Sockets::Engine {

class SocketTable {
public:
    static constexpr unsigned int SlotBits = 20;
    static constexpr unsigned int GenerationBits = 11;

    // A free slot for a new descriptor, its record locked, with a fresh handle.
    // Null when the table is full.
    static SocketRecord* Allocate(int fd, int type);

    // The record for a handle, or null when the handle names no slot. The record may
    // be of another generation: callers compare `handle` under the record's lock.
    static SocketRecord* Find(std::uint64_t handle);

    // Gives a slot back once its descriptor is closed. Called with the record locked.
    static void Release(SocketRecord* record);
};

// A record found by handle and locked, for calls that run entirely under the lock.
// Valid (operator bool) only while the handle still names an open socket.
class LockedSocket {
public:
    explicit LockedSocket(std::uint64_t handle);
    ~LockedSocket();
    LockedSocket(const LockedSocket&) = delete;
    LockedSocket& operator=(const LockedSocket&) = delete;

    explicit operator bool() const { return record_ != nullptr; }
    SocketRecord* operator->() const { return record_; }
    SocketRecord& operator*() const { return *record_; }

private:
    SocketRecord* record_ = nullptr;
};

// A use of an open socket's descriptor outside the record's lock, for calls that may
// block. The descriptor stays open (and its number unused by anything else) until the
// use ends, even when another thread closes the socket meanwhile.
class SocketUse {
public:
    explicit SocketUse(std::uint64_t handle);
    ~SocketUse();
    SocketUse(const SocketUse&) = delete;
    SocketUse& operator=(const SocketUse&) = delete;

    explicit operator bool() const { return record_ != nullptr; }
    int Fd() const { return fd_; }
    SocketRecord* Record() const { return record_; }

private:
    SocketRecord* record_ = nullptr;
    int fd_ = -1;
};

} // namespace Halvrin::Platform::Sockets::Engine
