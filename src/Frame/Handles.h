// Handles and the objects behind them. A handle is the address of an implementation
// object whose interface is its first base, so the handle, the object and its
// interface share one address and a handle turns into the interface by a plain
// conversion, without any lookup.
#pragma once

namespace Halvrin::Network::Impl {

// Names the interface behind a family's handle; each family specialises it beside
// its interface: template <> struct InterfaceOf<Network::Endpoint::_Handle> { using Type = IEndpoint; };
template <class Handle> struct InterfaceOf;

template <class Handle> using InterfaceFor = typename InterfaceOf<Handle>::Type;

template <class Handle> InterfaceFor<Handle>* AsInterface(Handle* handle) noexcept
{
    return reinterpret_cast<InterfaceFor<Handle>*>(handle);
}

template <class Handle> Handle* AsHandle(InterfaceFor<Handle>* object) noexcept
{
    return reinterpret_cast<Handle*>(object);
}

} // namespace Halvrin::Network::Impl
