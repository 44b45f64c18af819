// The export of the bound port extension (Network/AcceptorExtensions.h): the port a
// binding listens on, read back.
#include "Network/AcceptorExtensions.h"

#include "Frame/LastError.h"
#include "TCP/Acceptor.h"

namespace Halvrin::Network::Acceptor {

unsigned short GetListeningPort(_Handle* acceptor, const char* address, unsigned short port)
{
    if (acceptor == nullptr) {
        Impl::SetLastError(ErrorCode::InvalidHandle);
        return 0;
    }
    // Every acceptor handle is this acceptor: the family has no other kind.
    return static_cast<Impl::TCP::Acceptor*>(Impl::AsInterface(acceptor))->GetListeningPort(address, port);
}

} // namespace Halvrin::Network::Acceptor
