// The interface behind a Link handle: one connected TCP socket with its send queue,
// its ordered receive path and read stream, its attributes and its user data.
//
// Links are made by connectors and acceptors and live by reference counting: the last
// Release destroys the link, on whichever thread gives that reference back. The
// Deliver... operations are the ends of the four events (opened, closed, send,
// received); the link calls them itself when its owner has no filter chain, and the
// chain calls them when an event has passed every filter.
#pragma once

#include "Frame/Handles.h"
#include "Frame/IEndpoint.h"
#include "Frame/ILinkConfig.h"
#include "Network/Types.h"
#include "System/Imports.h"

namespace Halvrin::Network::Impl::TCP {

class Link;
class LinkRegistry;

// What LockReadStream hands out: the link's read stream, at the head of a record that
// belongs to the link and lives as long as it does.
struct ReadStreamRecord {
    Stream::_Handle* stream = nullptr;
};

class ILink {
public:
    // Called as release(link handle, user data) when the link is destroyed.
    using ReleaseFunction = void (*)(Network::Link::_Handle* link, void* userData);

    virtual ~ILink() = default;

    // The link's linkLock: the lock under which its events are delivered. Filters
    // hold the link through these around a hook. Re-entrant; no last error.
    virtual void Lock() = 0;
    virtual void Unlock() = 0;

    // Atomic; no lock. Both return the new count and leave the last error as it was
    // (the exported functions report Success). The Release that brings the count to
    // 0 destroys the link before it returns.
    virtual int AddRef() = 0;
    virtual int Release() = 0;

    // Starts closing: the socket is shut down and closed, and the closed notification
    // follows on a pool thread. False with NotStarted when the link is already closing.
    virtual bool Close() = 0;

    // The two ends found when the link was built; they stay readable after Close and
    // belong to the link. Success.
    virtual IEndpoint* GetLocalEndpoint() = 0;
    virtual IEndpoint* GetRemoteEndpoint() = 0;

    // Queues the first `size` bytes of `block` (the link takes its own reference),
    // the whole block, or a copy of `data`. InvalidArgument or OutOfMemory with false;
    // otherwise Success and true, also on a closing link (the data is dropped then).
    virtual bool Send(SmartHeap::_Block* block, unsigned int size) = 0;
    virtual bool Send(SmartHeap::_Block* block) = 0;
    virtual bool Send(const void* data, unsigned int size) = 0;

    // Posts one receive of up to `size` bytes. NotStarted, OutOfMemory or Failed.
    virtual bool Recv(unsigned int size) = 0;

    // One data pointer, with an optional release function run at destruction.
    virtual bool SetData(void* data, const ReleaseFunction& release, void* userData) = 0;
    virtual bool SetData(void* data) = 0;
    virtual void* GetData() = 0;

    // Named values, with optional release functions run at destruction in ascending
    // name order. InvalidArgument (null name), AlreadyExists, NotFound.
    virtual bool AddAttribute(const char* name, void* value, const ReleaseFunction& release, void* userData) = 0;
    virtual bool AddAttribute(const char* name, void* value) = 0;
    virtual bool RemoveAttribute(const char* name) = 0;
    virtual bool FindAttribute(const char* name, void** value) = 0;

    // Holds the read stream for the calling thread until UnlockReadStream; delivery
    // to this link waits meanwhile. Success.
    virtual ReadStreamRecord* LockReadStream() = 0;
    virtual bool UnlockReadStream() = 0;

    // The ends of the four events; see the file comment. DeliverSend and
    // DeliverReceived take over the block they are given.
    virtual void DeliverLinkOpened() = 0;
    virtual void DeliverLinkClosed() = 0;
    virtual void DeliverSend(SmartHeap::_Block* block, unsigned int size) = 0;
    virtual void DeliverReceived(SmartHeap::_Block* block, unsigned int size) = 0;

    // The link's socket options; they fail with SocketOptionFailed once the link has
    // closed its socket. Belongs to the link. Success.
    virtual ILinkConfig* GetConfig() = 0;

    // The library's own TCP link behind this interface, or null for a link of another
    // kind. A virtual call instead of a cast through the type information, since the
    // extension calls ask it on every use.
    virtual Link* AsTcpLink() noexcept { return nullptr; }

protected:
    ILink() = default;
    ILink(const ILink&) = delete;
    ILink& operator=(const ILink&) = delete;

private:
    friend class LinkRegistry;

    // The links of an owner's registry form a list through these, oldest to newest,
    // so that a registered link costs the registry no memory of its own. Written and
    // read only under that registry's lock; `registry` is null while the link is in
    // none.
    struct RegistryHook {
        ILink* older = nullptr;
        ILink* newer = nullptr;
        const LinkRegistry* registry = nullptr;
    };
    RegistryHook registryHook_;
};

} // namespace Halvrin::Network::Impl::TCP

namespace Halvrin::Network::Impl {
template <> struct InterfaceOf<Network::Link::_Handle> {
    using Type = TCP::ILink;
};
} // namespace Halvrin::Network::Impl
