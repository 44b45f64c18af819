// Ending a link's sending side: CloseWhenSent, ShutdownSend and the peer's end of
// stream all refuse later Sends and let the queue be written first; what follows the
// last byte is a full close or a shutdown of the socket's sending side.
#include "Async/ScopedLock.h"
#include "Frame/LastError.h"
#include "TCP/Link.h"

namespace Halvrin::Network::Impl::TCP {

bool Link::EndSending(SendEnd end, bool refuse)
{
    if (!sendsEnded_.load() || (refuse && !sendsRefused_.load())) {
        // Under deferLock, which orders it against sends being handed over.
        ScopedLock deferring(deferLock_);
        if (refuse)
            sendsRefused_.store(true);
        sendsEnded_.store(true);
    }
    // A close asked for later outranks a shutdown asked for before.
    if (end > sendEnd_)
        sendEnd_ = end;
    return FinishSendingIfWritten();
}

bool Link::FinishSendingIfWritten()
{
    // Sends handed over before the end still have to pass the filters; the run that
    // passes them takes this step afterwards.
    if (!sendsEnded_.load() || !sendQueue_.Empty() || deferredCount_.load() != 0)
        return false;
    if (sendEnd_ == SendEnd::Close)
        return true;
    if (sendEnd_ == SendEnd::Shutdown && !sendSideShut_) {
        sendSideShut_ = true;
        ShutDownSendingSide();
    }
    return false;
}

bool Link::RefuseEndedSend() noexcept
{
    // The program ended sending itself and is told; after the peer's end a Send is
    // dropped as on a closed link, with Success, since no program could tell the
    // moment the end arrived from the moment the link closed.
    const bool refused = sendsRefused_.load();
    SetLastError(refused ? ErrorCode::NotStarted : ErrorCode::Success);
    return refused;
}

void Link::ShutDownSendingSide() noexcept
{
    // The peer reads the end of the stream after the last byte; receiving goes on.
    ScopedLock guard(operationLock_);
    if (!closing_)
        Sockets::shutdown(socket_.socket, Sockets::SD_SEND);
}

} // namespace Halvrin::Network::Impl::TCP
