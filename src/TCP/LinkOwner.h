// The record that a connector or acceptor shares with all of its TCP links. The owner
// creates and fills it; links only read it.
#pragma once

#include "Async/AsyncIOTaskHolder.h"
#include "System/Imports.h"

namespace Halvrin::Network::Impl {
class IFilterChain;
}

namespace Halvrin::Network::Impl::TCP {

class LinkRef;

struct LinkOwner {
    // A hook that a link calls with a reference to itself and the hook's user data (the
    // owner object), on a pool thread with the link's linkLock held. Null is skipped.
    using Hook = void (*)(LinkRef* link, void* userData);
    using HookEx = void (*)(LinkRef* link, void* userData, void* context);

    ThreadPool::_Handle* pool = nullptr;
    IFilterChain* filterChain = nullptr; // the application's chain, or null; not owned
    AsyncIOTaskHolder* ioTask = nullptr;  // owned by the connector or acceptor

    Hook onOpened = nullptr;
    void* onOpenedData = nullptr;
    HookEx onOpenedEx = nullptr;
    void* onOpenedExData = nullptr;
    Hook onClosed = nullptr;
    void* onClosedData = nullptr;
    Hook onReceived = nullptr;
    void* onReceivedData = nullptr;
};

} // namespace Halvrin::Network::Impl::TCP
