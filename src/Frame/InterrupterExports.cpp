// The exported Interrupter functions: the handle check and the one operation.
#include "Frame/HandleLifetime.h"
#include "Frame/Interrupter.h"
#include "Frame/Wrapper.h"
#include "Network/Interrupter.h"

namespace Halvrin::Network::Interrupter {

_Handle* CreateHandle()
{
    // The second template argument is the class that gets built, while `_Handle` selects the
    // interface pointer it is returned through. If the socket pair cannot be set up, the caller
    // gets null.
    return Impl::CreateHandle<_Handle, Impl::Interrupter>();
}

void DestroyHandle(_Handle* interrupter)
{
    Impl::DestroyHandle(interrupter);
}

bool Set(_Handle* interrupter)
{
    return Impl::CallOnHandle(interrupter, [](Impl::IInterrupter& object) { return object.Set(); });
}

bool Reset(_Handle* interrupter, bool* wasSet)
{
    // A null `wasSet` is passed on as it is; a null handle is refused before the lambda runs and
    // leaves `*wasSet` unwritten.
    return Impl::CallOnHandle(interrupter, [&](Impl::IInterrupter& object) { return object.Reset(wasSet); });
}

} // namespace Halvrin::Network::Interrupter
