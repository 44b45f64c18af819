// Creating and destroying the objects behind handles, the same way for every family.
//
// Creation turns exceptions into codes (the only place in the library that does):
// OutOfMemory for std::bad_alloc, Failed for anything else, whatever code the
// constructor stored before it threw. The memory of an object whose constructor threw
// is returned to its heap by the class's own operator delete.
#pragma once

#include <new>
#include <utility>

#include "Frame/Handles.h"
#include "Frame/LastError.h"

namespace Halvrin::Network::Impl {

template <class Handle, class Object, class... Arguments> Handle* CreateHandle(Arguments&&... arguments) noexcept
{
    try {
        InterfaceFor<Handle>* object = new Object(std::forward<Arguments>(arguments)...);
        SetLastError(ErrorCode::Success);
        return AsHandle<Handle>(object);
    } catch (const std::bad_alloc&) {
        SetLastError(ErrorCode::OutOfMemory);
    } catch (...) {
        SetLastError(ErrorCode::Failed);
    }
    return nullptr;
}

// Destroys the object through its virtual deleting destructor, which releases what
// the object owns and returns its memory to the heap it came from. A null handle is
// not an error.
template <class Handle> void DestroyHandle(Handle* handle) noexcept
{
    if (handle != nullptr)
        delete AsInterface(handle);
    SetLastError(ErrorCode::Success);
}

} // namespace Halvrin::Network::Impl
