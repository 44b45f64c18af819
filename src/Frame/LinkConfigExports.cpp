// The exported LinkConfig functions: the handle check and the one operation.
#include "Frame/ILinkConfig.h"
#include "Frame/Wrapper.h"
#include "Network/LinkConfig.h"

namespace Halvrin::Network::LinkConfig {

// The handle is checked before the key: when both are null, the last error is InvalidHandle, not
// InvalidArgument.
bool SetValue(_Handle* config, const char* key, int value)
{
    return Impl::CallOnHandle(config, [&](Impl::ILinkConfig& object) { return object.SetValue(key, value); });
}

bool SetValue(_Handle* config, const char* key, bool value)
{
    return Impl::CallOnHandle(config, [&](Impl::ILinkConfig& object) { return object.SetValue(key, value); });
}

// On a null handle `*value` is left unwritten, so callers must look at the result before using it.
// The pointer's type selects the int or bool overload of the interface.
bool GetValue(_Handle* config, const char* key, int* value)
{
    return Impl::CallOnHandle(config, [&](Impl::ILinkConfig& object) { return object.GetValue(key, value); });
}

bool GetValue(_Handle* config, const char* key, bool* value)
{
    return Impl::CallOnHandle(config, [&](Impl::ILinkConfig& object) { return object.GetValue(key, value); });
}

} // namespace Halvrin::Network::LinkConfig
