// The exception a constructor throws when it cannot set up its socket or system
// resources, or is given a missing argument. It allocates nothing, so throwing it
// cannot turn into an out-of-memory report.
#pragma once

#include <exception>

namespace Halvrin::Network::Impl {

class SetupFailed : public std::exception {
public:
    explicit SetupFailed(const char* reason) noexcept
        : reason_(reason)
    { }
    const char* what() const noexcept override { return reason_; }

private:
    const char* reason_;
};

// `pointer`, or SetupFailed with `reason` when it is null: the argument check of the
// operation records' constructors.
template <class T> T* Required(T* pointer, const char* reason)
{
    if (pointer == nullptr)
        throw SetupFailed(reason);
    return pointer;
}

} // namespace Halvrin::Network::Impl
