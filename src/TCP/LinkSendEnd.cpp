// Ending a link's sending: CloseWhenSent, ShutdownSend and the peer's end of stream
// all stop later Sends from being queued and let the queue be written first; what
// follows the last byte is a full close or a shutdown of the socket's sending side.
#include "Async/ScopedLock.h"
#include "Frame/LastError.h"
#include "TCP/Link.h"

namespace Halvrin::Network::Impl::TCP {

bool Link::EndSending(LinkSendSide::End end, bool refuse)
{
    return TakeStep(send_.EndSending(end, refuse));
}

bool Link::StepIfWritten()
{
    return TakeStep(send_.StepIfWritten());
}

bool Link::TakeStep(LinkSendSide::Step step) noexcept
{
    if (step == LinkSendSide::Step::ShutDown)
        ShutDownSendingSide();
    return step == LinkSendSide::Step::Close;
}

bool Link::RefuseEndedSend() noexcept
{
    // The program ended sending itself and is told; after the peer's end a Send is
    // dropped as on a closed link, with Success, since no program could tell the
    // moment the end arrived from the moment the link closed.
    const bool refused = send_.Refused();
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
