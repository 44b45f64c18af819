// The plain socket calls: addresses, connecting, listening and accepting, options,
// modes, plain transfers and waiting.
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "sockets/AddressConversion.h"
#include "sockets/DirectCalls.h"
#include "sockets/ErrorMap.h"
#include "sockets/SocketTable.h"

namespace Halvrin::Platform::Sockets {
namespace {

using namespace Engine;

// Ends a successful call: clears the last error, so that one left by an earlier failure is not
// taken for this call's, and passes the result through, such as a byte count.
int Succeed(int result = 0)
{
    SetLastWsaError(0);
    return result;
}

// Translates flag by flag. Flags other than these two are dropped without an error.
int LinuxMessageFlags(int flags)
{
    int linux = 0;
    if (flags & Values::MsgOob)
        linux |= MSG_OOB;
    if (flags & Values::MsgPeek)
        linux |= MSG_PEEK;
    return linux;
}

// The socket-level options of the home platform and their Linux names.
struct OptionName {
    int home;
    int linuxName;
};
constexpr OptionName SocketOptions[] = {
    { Values::SoReuseAddr, SO_REUSEADDR },
    { Values::SoReusePort, SO_REUSEPORT },
    { Values::SoKeepAlive, SO_KEEPALIVE },
    { Values::SoBroadcast, SO_BROADCAST },
    { Values::SoLinger, SO_LINGER },
    { Values::SoSndBuf, SO_SNDBUF },
    { Values::SoRcvBuf, SO_RCVBUF },
    { Values::SoError, SO_ERROR },
    { Values::SoType, SO_TYPE },
};

// The home platform's bound on unacknowledged data (TCP_MAXRT) counts seconds, Linux's
// TCP_USER_TIMEOUT milliseconds: the value is converted both ways.
constexpr OptionName TcpOptions[] = {
    { Values::TcpNoDelay, TCP_NODELAY },
    { Values::TcpKeepIdle, TCP_KEEPIDLE },
    { Values::TcpKeepCnt, TCP_KEEPCNT },
    { Values::TcpKeepIntvl, TCP_KEEPINTVL },
    { Values::TcpMaxRt, TCP_USER_TIMEOUT },
};

// The Linux name of `name` in `table`; false when the table has no such option.
template <std::size_t Count> bool FindOption(const OptionName (&table)[Count], int name, int& linuxName)
{
    for (const OptionName& option : table) {
        if (option.home == name) {
            // Written on a match alone; after a false result the caller's variable keeps its old
            // value.
            linuxName = option.linuxName;
            return true;
        }
    }
    return false;
}

// An option of the home platform in Linux terms. False for one the layer does not
// know, which the home platform would refuse too.
bool LinuxOption(int level, int name, int& linuxLevel, int& linuxName)
{
    // The level picks the table, because the same option number can mean different things at
    // different levels.
    if (level == Values::SolSocket) {
        linuxLevel = SOL_SOCKET;
        return FindOption(SocketOptions, name, linuxName);
    }
    if (level == Values::IpprotoTcp) {
        linuxLevel = IPPROTO_TCP;
        return FindOption(TcpOptions, name, linuxName);
    }
    return false;
}

// Whether a Linux option is `socketName` at the socket level: numbers of different
// levels overlap (SO_ERROR and TCP_KEEPIDLE are both 4).
bool IsSocketOption(int linuxLevel, int linuxName, int socketName)
{
    return linuxLevel == SOL_SOCKET && linuxName == socketName;
}

// Picks out the option whose unit changes on its way through setsockopt and getsockopt.
bool IsUserTimeout(int linuxLevel, int linuxName)
{
    return linuxLevel == IPPROTO_TCP && linuxName == TCP_USER_TIMEOUT;
}

} // namespace

int bind(SOCKET s, const sockaddr* name, int nameLength)
{
    ::sockaddr_in address {};
    // ToLinux gives one answer for several faults, so its tests are repeated to tell them apart: a
    // null or 8-byte record is WsaeFault, a 16-byte one with an unknown family WsaeAfNoSupport.
    // This comes before the handle is looked up, so a bad address on a bad handle reports the
    // address.
    if (!ToLinux(name, nameLength, address))
        return Fail(name == nullptr || nameLength < 16 ? Values::WsaeFault : Values::WsaeAfNoSupport);
    LockedSocket record(s);
    if (!record)
        return Fail(Values::WsaeNotSock);
    if (::bind(record->fd, reinterpret_cast<const ::sockaddr*>(&address), sizeof(address)) != 0)
        return FailFromErrno();
    return Succeed();
}

int listen(SOCKET s, int backlog)
{
    LockedSocket record(s);
    if (!record)
        return Fail(Values::WsaeNotSock);
    if (record->type != Values::SockStream)
        return Fail(Values::WsaeOpNotSupp);
    // A negative backlog is passed as 0.
    if (::listen(record->fd, backlog < 0 ? 0 : backlog) != 0)
        return FailFromErrno();
    // Set after the kernel has agreed, so a failed listen leaves the record unchanged.
    record->listening = true;
    return Succeed();
}

SOCKET accept(SOCKET s, sockaddr* address, int* addressLength)
{
    if (address != nullptr && (addressLength == nullptr || *addressLength < 16)) {
        Fail(Values::WsaeFault);
        return Values::InvalidSocket;
    }
    SocketUse use(s);
    if (!use) {
        Fail(Values::WsaeNotSock);
        return Values::InvalidSocket;
    }
    for (;;) {
        ::sockaddr_in peer {};
        socklen_t peerLength = sizeof(peer);
        const int fd = ::accept4(use.Fd(), reinterpret_cast<::sockaddr*>(&peer), &peerLength, SOCK_CLOEXEC);
        if (fd < 0) {
            const int error = errno;
            // A connection reset before it was accepted is not the listener's failure;
            // the home platform does not report it, so wait for the next one.
            if (error == EINTR || error == ECONNABORTED || error == EPROTO || error == ENETDOWN || error == ENOPROTOOPT
                || error == EHOSTDOWN || error == ENONET || error == EHOSTUNREACH || error == ENETUNREACH
                || error == ETIMEDOUT)
                continue;
            std::lock_guard guard(use.Record()->lock);
            // Closed under us: the home platform reports an interrupted call.
            Fail(use.Record()->open ? WsaErrorFromErrno(error) : Values::WsaeIntr);
            return Values::InvalidSocket;
        }

        bool inheritNonBlocking = false;
        {
            std::lock_guard guard(use.Record()->lock);
            if (!use.Record()->open) {
                ::close(fd);
                Fail(Values::WsaeIntr);
                return Values::InvalidSocket;
            }
            inheritNonBlocking = use.Record()->nonBlocking;
        }
        // An accepted socket takes the listening socket's mode, as it does at home.
        if (inheritNonBlocking)
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);

        SocketRecord* record = SocketTable::Allocate(fd, Values::SockStream);
        if (record == nullptr) {
            ::close(fd);
            Fail(Values::WsaeMfile);
            return Values::InvalidSocket;
        }
        record->nonBlocking = inheritNonBlocking;
        const SOCKET handle = record->handle;
        record->lock.unlock();
        if (address != nullptr)
            FromLinux(peer, address, addressLength);
        Succeed();
        return handle;
    }
}

int connect(SOCKET s, const sockaddr* name, int nameLength)
{
    ::sockaddr_in address {};
    if (!ToLinux(name, nameLength, address))
        return Fail(name == nullptr || nameLength < 16 ? Values::WsaeFault : Values::WsaeAfNoSupport);
    SocketUse use(s);
    if (!use)
        return Fail(Values::WsaeNotSock);
    // A non-blocking connect that has merely started fails here with EINPROGRESS and is reported
    // through FailFromErrno like other errors. Just EINTR goes on to the wait below, since a
    // second connect call would not give the first one's result.
    if (::connect(use.Fd(), reinterpret_cast<const ::sockaddr*>(&address), sizeof(address)) == 0)
        return Succeed();
    if (errno != EINTR)
        return FailFromErrno();
    // A signal interrupted a blocking connect; the attempt goes on in the kernel. Wait
    // for its end as the home platform's connect would.
    pollfd entry { use.Fd(), POLLOUT, 0 };
    // Waits without limit, and again after each further signal. The descriptor turns writable when
    // the attempt ends, whether it succeeded or failed.
    while (::poll(&entry, 1, -1) < 0 && errno == EINTR) { }
    // Writability does not tell the outcome; SO_ERROR does. It is 0 for an established connection
    // and, for a refused one, ECONNREFUSED, which is then translated.
    int error = 0;
    socklen_t length = sizeof(error);
    ::getsockopt(use.Fd(), SOL_SOCKET, SO_ERROR, &error, &length);
    return error == 0 ? Succeed() : Fail(WsaErrorFromErrno(error));
}

int ioctlsocket(SOCKET s, long command, u_long* argument)
{
    if (argument == nullptr)
        return Fail(Values::WsaeFault);
    LockedSocket record(s);
    if (!record)
        return Fail(Values::WsaeNotSock);
    if (command == Values::FionBio) {
        const int flags = ::fcntl(record->fd, F_GETFL);
        // Changes the one bit and keeps the other flags. If F_GETFL failed, flags is -1 and this
        // value is meaningless, but the test of flags below comes first and keeps it from being
        // set.
        const int wanted = *argument != 0 ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
        if (flags < 0 || ::fcntl(record->fd, F_SETFL, wanted) != 0)
            return FailFromErrno();
        // The record keeps its own copy of the mode, which accept reads for the sockets it makes.
        // It changes after the kernel's flag does, so that the two agree.
        record->nonBlocking = *argument != 0;
        return Succeed();
    }
    if (command == Values::FionRead) {
        // For a datagram socket Linux counts the next datagram, not everything that is queued.
        int available = 0;
        if (::ioctl(record->fd, FIONREAD, &available) != 0)
            return FailFromErrno();
        *argument = static_cast<u_long>(available);
        return Succeed();
    }
    return Fail(Values::WsaeInval);
}

// Checks go from the option to the value, then the handle, then the length, and the first that
// fails decides the error.
int setsockopt(SOCKET s, int level, int name, const char* value, int length)
{
    int linuxLevel = 0, linuxName = 0;
    // SO_ERROR and SO_TYPE are in the table for getsockopt's sake. They cannot be set, so here
    // they are refused like unknown options.
    if (!LinuxOption(level, name, linuxLevel, linuxName) || IsSocketOption(linuxLevel, linuxName, SO_ERROR)
        || IsSocketOption(linuxLevel, linuxName, SO_TYPE))
        return Fail(Values::WsaeNoProtoOpt);
    if (value == nullptr)
        return Fail(Values::WsaeFault);
    LockedSocket record(s);
    if (!record)
        return Fail(Values::WsaeNotSock);
    int result = 0;
    if (IsSocketOption(linuxLevel, linuxName, SO_LINGER)) {
        if (length < static_cast<int>(sizeof(Sockets::linger)))
            return Fail(Values::WsaeFault);
        // The two linger structures differ in member width, so the fields are carried over one by
        // one. The copy goes through memcpy because a char pointer promises no alignment.
        Sockets::linger home;
        std::memcpy(&home, value, sizeof(home));
        ::linger option { home.l_onoff != 0, home.l_linger };
        result = ::setsockopt(record->fd, linuxLevel, linuxName, &option, sizeof(option));
    } else {
        // The home platform takes a BOOL or an int; a single byte is read as a flag.
        if (length < 1)
            return Fail(Values::WsaeFault);
        // With 4 bytes or more the first 4 are read as an int. With 1 to 3 the first byte alone
        // counts, unsigned, so 0xFF becomes 255 and not -1.
        int option = 0;
        if (length >= static_cast<int>(sizeof(int)))
            std::memcpy(&option, value, sizeof(option));
        else
            option = static_cast<unsigned char>(value[0]);
        // Seconds to milliseconds: 30 becomes 30000. Above 2147483 the product would overflow an
        // int, so the value is capped at INT_MAX. Zero and negative values pass unchanged.
        if (IsUserTimeout(linuxLevel, linuxName) && option > 0)
            option = option > INT_MAX / 1000 ? INT_MAX : option * 1000;
        result = ::setsockopt(record->fd, linuxLevel, linuxName, &option, sizeof(option));
    }
    return result == 0 ? Succeed() : FailFromErrno();
}

// Reads into a local first, so a failed call leaves the caller's buffer and length alone. The
// unacknowledged-data bound comes back in seconds rounded up: 30000 ms gives 30 and 1500 ms gives
// 2, so that a bound below one second does not read as 0.
int getsockopt(SOCKET s, int level, int name, char* value, int* length)
{
    int linuxLevel = 0, linuxName = 0;
    if (!LinuxOption(level, name, linuxLevel, linuxName))
        return Fail(Values::WsaeNoProtoOpt);
    if (value == nullptr || length == nullptr)
        return Fail(Values::WsaeFault);
    LockedSocket record(s);
    if (!record)
        return Fail(Values::WsaeNotSock);
    if (IsSocketOption(linuxLevel, linuxName, SO_LINGER)) {
        if (*length < static_cast<int>(sizeof(Sockets::linger)))
            return Fail(Values::WsaeFault);
        ::linger option {};
        socklen_t size = sizeof(option);
        if (::getsockopt(record->fd, linuxLevel, linuxName, &option, &size) != 0)
            return FailFromErrno();
        Sockets::linger home { static_cast<u_short>(option.l_onoff), static_cast<u_short>(option.l_linger) };
        std::memcpy(value, &home, sizeof(home));
        *length = sizeof(home);
        return Succeed();
    }
    // Everything but linger is returned as a full int, so 4 bytes are required even for a flag
    // that setsockopt would take as one byte.
    if (*length < static_cast<int>(sizeof(int)))
        return Fail(Values::WsaeFault);
    int option = 0;
    socklen_t size = sizeof(option);
    // Reading SO_ERROR also clears the pending error in the kernel, so a second read normally
    // gives 0.
    if (::getsockopt(record->fd, linuxLevel, linuxName, &option, &size) != 0)
        return FailFromErrno();
    // Values that name things in Linux terms are told in the home platform's.
    if (IsSocketOption(linuxLevel, linuxName, SO_ERROR))
        option = WsaErrorFromErrno(option, record->type == Values::SockDgram);
    else if (IsSocketOption(linuxLevel, linuxName, SO_TYPE))
        option = option == SOCK_DGRAM ? Values::SockDgram : Values::SockStream;
    else if (IsUserTimeout(linuxLevel, linuxName))
        option = option / 1000 + (option % 1000 != 0 ? 1 : 0);
    std::memcpy(value, &option, sizeof(option));
    *length = sizeof(option);
    return Succeed();
}

namespace {

// getsockname and getpeername: the same checks around a different call.
int QueryAddress(SOCKET s, sockaddr* name, int* nameLength, int (*query)(int, ::sockaddr*, socklen_t*))
{
    if (name == nullptr || nameLength == nullptr || *nameLength < 16)
        return Fail(Values::WsaeFault);
    LockedSocket record(s);
    if (!record)
        return Fail(Values::WsaeNotSock);
    ::sockaddr_in address {};
    socklen_t length = sizeof(address);
    if (query(record->fd, reinterpret_cast<::sockaddr*>(&address), &length) != 0)
        return FailFromErrno();
    // The result can be ignored: the pointers and the length were tested on entry, which are the
    // conditions FromLinux fails on. It also sets the length to 16.
    FromLinux(address, name, nameLength);
    return Succeed();
}

} // namespace

int getsockname(SOCKET s, sockaddr* name, int* nameLength)
{
    return QueryAddress(s, name, nameLength, ::getsockname);
}

int getpeername(SOCKET s, sockaddr* name, int* nameLength)
{
    return QueryAddress(s, name, nameLength, ::getpeername);
}

namespace {

// One send, made again when a signal interrupts it, with its result in the socket
// library's convention.
int SendOnce(int fd, const char* buffer, int length, int linuxFlags)
{
    for (;;) {
        const ssize_t n = Direct::Send(fd, buffer, static_cast<std::size_t>(length), linuxFlags);
        if (n >= 0)
            return Succeed(static_cast<int>(n));
        if (errno != EINTR)
            return FailFromErrno();
    }
}

} // namespace

int send(SOCKET s, const char* buffer, int length, int flags)
{
    if (length < 0 || (buffer == nullptr && length > 0))
        return Fail(Values::WsaeFault);
    const int linuxFlags = LinuxMessageFlags(flags) | MSG_NOSIGNAL;
    {
        // On a socket that never blocks the call is made under the record's lock, which
        // keeps the descriptor open as a use does, with one lock and unlock instead of
        // the use's two.
        LockedSocket record(s);
        if (!record)
            return Fail(Values::WsaeNotSock);
        if (record->nonBlocking)
            return SendOnce(record->fd, buffer, length, linuxFlags);
    }
    SocketUse use(s);
    if (!use)
        return Fail(Values::WsaeNotSock);
    return SendOnce(use.Fd(), buffer, length, linuxFlags);
}

int recv(SOCKET s, char* buffer, int length, int flags)
{
    if (length < 0 || (buffer == nullptr && length > 0))
        return Fail(Values::WsaeFault);
    SocketUse use(s);
    if (!use)
        return Fail(Values::WsaeNotSock);
    const bool datagram = use.Record()->type == Values::SockDgram;
    for (;;) {
        const ssize_t n = Direct::Recv(use.Fd(), buffer, static_cast<std::size_t>(length), LinuxMessageFlags(flags));
        if (n >= 0)
            return Succeed(static_cast<int>(n));
        if (errno != EINTR)
            return FailFromErrno(datagram);
    }
}

int sendto(SOCKET s, const char* buffer, int length, int flags, const sockaddr* to, int toLength)
{
    if (length < 0 || (buffer == nullptr && length > 0))
        return Fail(Values::WsaeFault);
    ::sockaddr_in address {};
    // An address is required even on a connected socket: a null one fails with WsaeFault.
    if (!ToLinux(to, toLength, address))
        return Fail(to == nullptr || toLength < 16 ? Values::WsaeFault : Values::WsaeAfNoSupport);
    SocketUse use(s);
    if (!use)
        return Fail(Values::WsaeNotSock);
    for (;;) {
        const ssize_t n = ::sendto(use.Fd(), buffer, static_cast<std::size_t>(length),
            LinuxMessageFlags(flags) | MSG_NOSIGNAL, reinterpret_cast<const ::sockaddr*>(&address), sizeof(address));
        if (n >= 0)
            return Succeed(static_cast<int>(n));
        if (errno != EINTR)
            return FailFromErrno(true);
    }
}

int recvfrom(SOCKET s, char* buffer, int length, int flags, sockaddr* from, int* fromLength)
{
    if (length < 0 || (buffer == nullptr && length > 0))
        return Fail(Values::WsaeFault);
    // A null `from` means that the sender is not wanted; its length is then not looked at.
    if (from != nullptr && (fromLength == nullptr || *fromLength < 16))
        return Fail(Values::WsaeFault);
    SocketUse use(s);
    if (!use)
        return Fail(Values::WsaeNotSock);
    const bool datagram = use.Record()->type == Values::SockDgram;
    for (;;) {
        ::sockaddr_in sender {};
        socklen_t senderLength = sizeof(sender);
        // On a datagram socket MSG_TRUNC makes the kernel return the datagram's full length rather
        // than the part copied: 1500 for a 1500-byte datagram in a 512-byte buffer, which the
        // comparison below detects. On a TCP stream the flag would discard data instead, so it is
        // left out there.
        const ssize_t n = ::recvfrom(use.Fd(), buffer, static_cast<std::size_t>(length),
            LinuxMessageFlags(flags) | (datagram ? MSG_TRUNC : 0), reinterpret_cast<::sockaddr*>(&sender),
            &senderLength);
        if (n >= 0) {
            // Done before the size test, so the caller learns the sender of an oversized datagram
            // too.
            if (from != nullptr)
                FromLinux(sender, from, fromLength);
            // A datagram larger than the buffer fills it and is reported, as at home.
            if (datagram && n > length)
                return Fail(Values::WsaeMsgSize);
            return Succeed(static_cast<int>(n));
        }
        if (errno != EINTR)
            return FailFromErrno(datagram);
    }
}

// Translates the requests into a pollfd array, waits on it, and translates the answers back by
// index, so entry i of both arrays must stay the same socket.
int WSAPoll(WSAPOLLFD* fds, ULONG count, int timeout)
{
    if (fds == nullptr && count > 0)
        return Fail(Values::WsaeFault);
    // Each socket is held in use for the wait, so none of their descriptor numbers can
    // be reused (and watched by mistake) while we wait.
    std::vector<std::unique_ptr<SocketUse>> uses;
    std::vector<pollfd> entries(count);
    uses.reserve(count);
    int invalid = 0;
    for (ULONG i = 0; i < count; ++i) {
        uses.push_back(std::make_unique<SocketUse>(fds[i].fd));
        short events = 0;
        if (fds[i].events & (Values::PollRdNorm | Values::PollRdBand))
            events |= POLLIN;
        if (fds[i].events & Values::PollWrNorm)
            events |= POLLOUT;
        // poll skips an entry whose descriptor is negative.
        entries[i].fd = *uses.back() ? uses.back()->Fd() : -1;
        entries[i].events = events;
        entries[i].revents = 0;
        // Cleared here because the early return below never reaches the loop that fills in the
        // answers.
        fds[i].revents = 0;
        if (!*uses.back()) {
            fds[i].revents = Values::PollNval;
            ++invalid;
        }
    }
    // One bad handle ends the call without waiting. With 3 entries of which 1 is invalid the
    // result is 1, and the two good ones report nothing.
    if (invalid > 0)
        return Succeed(invalid);

    // Fixed once, so that signals cannot stretch the wait by restarting it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout < 0 ? 0 : timeout);
    int ready = 0;
    for (;;) {
        int wait = timeout;
        if (timeout > 0) {
            // A timeout of 1000 interrupted after 400 ms goes on for at most 600. Once the
            // deadline has passed the wait is 0, which still looks at the sockets one last time. A
            // timeout of 0 skips this and polls once without waiting.
            const auto left
                = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            wait = left.count() > 0 ? static_cast<int>(left.count()) : 0;
        }
        ready = ::poll(entries.data(), count, timeout < 0 ? -1 : wait);
        if (ready >= 0)
            break;
        if (errno != EINTR)
            return FailFromErrno();
    }
    for (ULONG i = 0; i < count; ++i) {
        // Errors and hang-ups are passed on whether or not they were asked for, as poll reports
        // them regardless of the requested events. After a timeout all of these stay 0.
        short revents = 0;
        if (entries[i].revents & POLLIN)
            revents |= Values::PollRdNorm;
        if (entries[i].revents & POLLPRI)
            revents |= Values::PollRdBand;
        if (entries[i].revents & POLLOUT)
            revents |= Values::PollWrNorm;
        if (entries[i].revents & POLLERR)
            revents |= Values::PollErr;
        if (entries[i].revents & POLLHUP)
            revents |= Values::PollHup;
        if (entries[i].revents & POLLNVAL)
            revents |= Values::PollNval;
        fds[i].revents = revents;
    }
    return Succeed(ready);
}

unsigned long inet_addr(const char* text)
{
    // Null gives the same answer as malformed text.
    if (text == nullptr)
        return Values::InaddrNone;
    return ::inet_addr(text);
}

char* inet_ntoa(in_addr address)
{
    thread_local char text[16];
    // The address lies in memory in network order, so reading it byte by byte gives the parts from
    // left to right on any processor.
    const auto* bytes = reinterpret_cast<const unsigned char*>(&address.s_addr);
    std::snprintf(text, sizeof(text), "%u.%u.%u.%u", bytes[0], bytes[1], bytes[2], bytes[3]);
    return text;
}

} // namespace Halvrin::Platform::Sockets
