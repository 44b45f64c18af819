// The record that a connector or acceptor shares with all of its TCP links. The owner
// creates and fills it; links read it, and use its close relay when a close finds no
// memory.
#pragma once

#include <memory>

#include "Async/AsyncIOTaskHolder.h"
#include "System/Imports.h"
#include "TCP/CloseRelay.h"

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
    AsyncIOTaskHolder* ioTask = nullptr; // owned by the connector or acceptor

    Hook onOpened = nullptr;
    void* onOpenedData = nullptr;
    HookEx onOpenedEx = nullptr;
    void* onOpenedExData = nullptr;
    Hook onClosed = nullptr;
    void* onClosedData = nullptr;
    Hook onReceived = nullptr;
    void* onReceivedData = nullptr;

    // Carries the closed notifications of the links whose close found no memory for
    // a record (CloseRelay.h). Made with the record (std::bad_alloc without memory).
    CloseRelay* const closeRelay = CloseRelay::Create();

    LinkOwner() = default;
    // Every link has been notified by then (its owner waited for that).
    ~LinkOwner() { CloseRelay::Abandon(closeRelay); }
    LinkOwner(const LinkOwner&) = delete;
    LinkOwner& operator=(const LinkOwner&) = delete;

    // The record a connector or acceptor shares with its links: every hook gets the
    // owner object as its user data. An acceptor passes no opened-ex hook.
    static std::unique_ptr<LinkOwner> For(void* ownerObject, ThreadPool::_Handle* pool, IFilterChain* chain,
        AsyncIOTaskHolder* ioTask, Hook opened, HookEx openedEx, Hook closed, Hook received)
    {
        auto record = std::make_unique<LinkOwner>();
        record->pool = pool;
        record->filterChain = chain;
        record->ioTask = ioTask;
        record->onOpened = opened;
        record->onOpenedData = ownerObject;
        record->onOpenedEx = openedEx;
        record->onOpenedExData = openedEx != nullptr ? ownerObject : nullptr;
        record->onClosed = closed;
        record->onClosedData = ownerObject;
        record->onReceived = received;
        record->onReceivedData = ownerObject;
        return record;
    }
};

} // namespace Halvrin::Network::Impl::TCP
