// One registration of an application callback of a connector or acceptor: the
// function and the user data given back on every call.
//
// Registrations are made on application threads and read on pool threads without a
// lock; a registration that changes while events are delivered takes effect for later
// events. Each pointer is stored whole (atomically, with no ordering of its own), so a
// reader sees either the old or the new value of each.
#pragma once

#include <atomic>

namespace Halvrin::Network::Impl::TCP {

template <class Function> class CallbackRegistration {
public:
    void Store(Function function, void* userData) noexcept
    {
        function_.store(function, std::memory_order_relaxed);
        userData_.store(userData, std::memory_order_relaxed);
    }

    Function GetFunction() const noexcept { return function_.load(std::memory_order_relaxed); }
    void* GetUserData() const noexcept { return userData_.load(std::memory_order_relaxed); }
    bool IsSet() const noexcept { return GetFunction() != nullptr; }

    // Calls the function, when one is registered, with `arguments` and then the user
    // data.
    template <class... Arguments> void Call(Arguments... arguments) const
    {
        if (const Function function = GetFunction())
            function(arguments..., GetUserData());
    }

private:
    std::atomic<Function> function_ { nullptr };
    std::atomic<void*> userData_ { nullptr };
};

} // namespace Halvrin::Network::Impl::TCP
