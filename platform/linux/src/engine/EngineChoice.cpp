// Which engine a pool runs on, and the pollers of each.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "engine/Poller.h"

namespace Halvrin::System::Engine {

// Both makers are defined elsewhere and declared here, so only MakePoller needs to know them by
// name.
std::unique_ptr<Poller> MakeEpollPoller();
#ifdef HALVRIN_HAVE_URING
std::unique_ptr<Poller> MakeUringPoller(void (*wakeOwner)(void*), void* context);
#endif

std::unique_ptr<Poller> MakePoller(EngineKind kind, void (*wakeOwner)(void*), void* context)
{
    switch (kind) {
    case EngineKind::Epoll:
        return MakeEpollPoller();
    case EngineKind::Uring:
#ifdef HALVRIN_HAVE_URING
        return MakeUringPoller(wakeOwner, context);
#else
        (void)wakeOwner;
        (void)context;
        // The same exception type as a kernel refusal, so a caller handles both with one catch.
        throw std::system_error(ENOSYS, std::generic_category(), "built without the io_uring engine");
#endif
    }
    // Reached only by a value that is no enumerator, such as a cast integer.
    throw std::system_error(EINVAL, std::generic_category(), "no such engine");
}

bool RequestedEngine(EngineKind& kind)
{
    const char* name = std::getenv("HALVRIN_ENGINE");
    // The match is exact and case-sensitive: "Epoll" falls through to false.
    if (name == nullptr || *name == '\0' || std::strcmp(name, "epoll") == 0) {
        kind = EngineKind::Epoll;
        return true;
    }
    if (std::strcmp(name, "uring") == 0) {
        kind = EngineKind::Uring;
        return true;
    }
    // Only a set, non-empty name gets here, so CreateHandle can print the variable without a null
    // check.
    return false;
}

} // namespace Halvrin::System::Engine
