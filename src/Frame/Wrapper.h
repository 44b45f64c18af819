// The rule that every exported function follows: a null handle is refused with
// InvalidHandle and the family's refusal value (false, null, or -1 for counts);
// otherwise exactly one call on the object's interface, whose operation stores the
// last error. The wrapper itself takes no lock and allocates nothing.
#pragma once

#include <type_traits>
#include <utility>

#include "Frame/Handles.h"
#include "Frame/LastError.h"

namespace Halvrin::Network::Impl {

// What an exported function returns for a null handle.
template <class Result> constexpr Result RefusedResult() noexcept
{
    if constexpr (std::is_same_v<Result, bool>)
        return false;
    else if constexpr (std::is_pointer_v<Result>)
        return nullptr;
    else {
        static_assert(std::is_same_v<Result, int>, "counts are the only other results");
        return -1;
    }
}

// Calls `operation` with the interface behind `handle`, or refuses a null handle.
// `operation` is the one interface call of the export (a lambda, which costs nothing).
template <class Handle, class Operation> auto CallOnHandle(Handle* handle, Operation&& operation)
{
    using Result = decltype(std::forward<Operation>(operation)(*AsInterface(handle)));
    if (handle == nullptr) {
        SetLastError(ErrorCode::InvalidHandle);
        return RefusedResult<Result>();
    }
    return std::forward<Operation>(operation)(*AsInterface(handle));
}

} // namespace Halvrin::Network::Impl
