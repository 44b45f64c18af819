// Loading and unloading the library. The option table is built before the entry's
// attach step and destroyed after its detach step: both live in this file, the table
// first, and the entry registration last.
#include "Frame/OptionTable.h"
#include "System/Imports.h"

namespace Halvrin::Network::Impl {

namespace TCP {
const OptionEntry optionTable[optionCount] = {
    { MPHeapString("SendBufferSize"), Sockets::SOL_SOCKET, Sockets::SO_SNDBUF },
    { MPHeapString("RecvBufferSize"), Sockets::SOL_SOCKET, Sockets::SO_RCVBUF },
    { MPHeapString("KeepAlive"), Sockets::SOL_SOCKET, Sockets::SO_KEEPALIVE },
    { MPHeapString("TcpNoDelay"), Sockets::IPPROTO_TCP, Sockets::TCP_NODELAY },
};
} // namespace TCP

namespace {

// Loading succeeds exactly when the socket layer starts. Thread notifications are
// switched off either way: the library keeps no per-thread state of its own.
bool LibraryEntry(Loader::ModuleHandle module, Loader::Reason reason)
{
    switch (reason) {
    case Loader::Reason::ProcessAttach: {
        Sockets::WSADATA data {};
        const bool started = Sockets::WSAStartup(0x0202, &data) == 0;
        Loader::DisableThreadLibraryCalls(module);
        return started;
    }
    case Loader::Reason::ProcessDetach:
        Sockets::WSACleanup();
        return true;
    case Loader::Reason::ThreadAttach:
    case Loader::Reason::ThreadDetach:
        break;
    }
    return true;
}

HALVRIN_LIBRARY_ENTRY(LibraryEntry);

} // namespace

} // namespace Halvrin::Network::Impl
