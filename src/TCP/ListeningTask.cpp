#include "TCP/ListeningTask.h"

#include <memory>
#include <new>

#include "Frame/Endpoint.h"
#include "Frame/SetupFailed.h"
#include "TCP/AsyncResultConnect.h"

namespace Halvrin::Network::Impl::TCP {
namespace {

constexpr int addressLength = sizeof(Sockets::sockaddr_in);

// How long the loop rests after a shortage of descriptors or memory. Short enough that
// a server recovers at once when the shortage passes; long enough that a backlog that
// cannot be taken does not keep a processor busy.
constexpr unsigned int backOffMilliseconds = 20;

enum class AcceptFailure {
    Retry, // the peer reset or gave up, or a signal came: accept the next one at once
    Shortage, // out of descriptors or memory for now: rest, then try again
    Fatal, // the socket is gone or cannot be accepted on: nothing to retry
};

AcceptFailure Classify(int error)
{
    switch (error) {
    case Sockets::WSAEINTR:
    case Sockets::WSAECONNRESET:
    case Sockets::WSAECONNABORTED:
    case Sockets::WSAENETDOWN:
    case Sockets::WSAENETUNREACH:
    case Sockets::WSAEHOSTUNREACH:
    case Sockets::WSAETIMEDOUT:
    case Sockets::WSAEWOULDBLOCK:
        return AcceptFailure::Retry;
    case Sockets::WSAENOTSOCK:
    case Sockets::WSAEBADF:
    case Sockets::WSAEINVAL:
    case Sockets::WSAEFAULT:
    case Sockets::WSAEOPNOTSUPP:
    case Sockets::WSANOTINITIALISED:
        return AcceptFailure::Fatal;
    default:
        // WSAEMFILE, WSAENOBUFS, WSA_NOT_ENOUGH_MEMORY, and whatever else the layer
        // may report: resting first means an unforeseen lasting error cannot spin.
        return AcceptFailure::Shortage;
    }
}

} // namespace

AcceptorTask::AcceptorTask(
    const char* address, unsigned short port, bool reuseAddress, OperationTracker* tracker, LinkOwner* linkOwner)
    : tracker_(tracker)
    , linkOwner_(linkOwner)
    , address_(AddressOrAny(address))
    , port_(port)
    , reuseAddress_(reuseAddress)
{
    if (tracker_ == nullptr || linkOwner_ == nullptr)
        throw SetupFailed("AcceptorTask: no tracker or no link owner");
}

AcceptorTask::~AcceptorTask()
{
    StopListening();
}

bool AcceptorTask::StartListening()
{
    StopListening();
    stopping_.store(false, std::memory_order_relaxed);
    wakeUp_.Reset();

    listenSocket_.socket
        = Sockets::WSASocketW(Sockets::AF_INET, Sockets::SOCK_STREAM, 0, nullptr, 0, Sockets::WSA_FLAG_OVERLAPPED);
    bool ready = listenSocket_.IsOpen();
    if (ready && reuseAddress_) {
        const int on = 1;
        ready = Sockets::setsockopt(listenSocket_.socket, Sockets::SOL_SOCKET, Sockets::SO_REUSEADDR,
                    reinterpret_cast<const char*>(&on), sizeof(on))
            == 0;
    }
    if (ready) {
        Endpoint local(address_.c_str(), port_, IP::Version::IPv4);
        ready = Sockets::bind(listenSocket_.socket, reinterpret_cast<const Sockets::sockaddr*>(local.GetSockAddr()),
                    addressLength)
            == 0;
    }
    if (ready)
        ready = Sockets::listen(listenSocket_.socket, Sockets::SOMAXCONN) == 0;
    if (ready) {
        acceptingOn_ = listenSocket_.socket;
        ready = Start();
    }
    if (!ready) {
        listenSocket_.Close();
        Stop();
    }
    return ready;
}

void AcceptorTask::StopListening()
{
    stopping_.store(true, std::memory_order_release);
    wakeUp_.Set();
    // Closing the socket makes an accept that is blocked on it return at once.
    listenSocket_.Close();
    Stop();
}

int AcceptorTask::Run()
{
    SetThreadName("AcceptorTask");
    for (;;) {
        Sockets::sockaddr_in peer {};
        int peerLength = addressLength;
        const Sockets::SOCKET accepted
            = Sockets::accept(acceptingOn_, reinterpret_cast<Sockets::sockaddr*>(&peer), &peerLength);
        if (accepted == Sockets::INVALID_SOCKET) {
            const int error = Sockets::WSAGetLastError();
            if (stopping_.load(std::memory_order_acquire))
                return -1;
            switch (Classify(error)) {
            case AcceptFailure::Retry:
                continue;
            case AcceptFailure::Shortage:
                BackOff();
                continue;
            case AcceptFailure::Fatal:
                return -1;
            }
        }
        try {
            HandOver(accepted);
        } catch (const std::bad_alloc&) {
            // The connection is closed and forgotten; memory may be back for the next.
            BackOff();
        }
        if (stopping_.load(std::memory_order_acquire))
            return -1;
    }
}

void AcceptorTask::HandOver(Sockets::SOCKET accepted)
{
    // Closes the accepted socket on every way out that does not hand it to the pool.
    // The record is made before the key is recorded, so running out of memory for
    // either leaves no key behind.
    SocketHolder socket(accepted);
    auto record = std::make_unique<AsyncResultConnect>(accepted, linkOwner_, tracker_);
    tracker_->Add(accepted);
    if (!linkOwner_->ioTask->Queue(record.get())) {
        socket.Close();
        record.reset();
        tracker_->Remove(accepted);
        return;
    }
    // The pool owns the record now, and the record the socket.
    record.release();
    socket.Release();
}

void AcceptorTask::BackOff()
{
    if (!stopping_.load(std::memory_order_acquire))
        wakeUp_.Wait(backOffMilliseconds);
}

} // namespace Halvrin::Network::Impl::TCP
