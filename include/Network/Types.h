// The declarations that every family of the interface shares: the opaque handle of
// each family, the IP version of an endpoint and the codes of the per-thread last
// error.
//
// A handle is the address of an object inside the library. Its record type is never
// defined, so a program can only pass it back to the functions of its own family.
#pragma once

namespace Halvrin::Network {

namespace Acceptor {
struct _Handle;
} // namespace Acceptor

namespace Connector {
struct _Handle;
} // namespace Connector

namespace DatagramLink {
struct _Handle;
} // namespace DatagramLink

namespace Endpoint {
struct _Handle;
} // namespace Endpoint

namespace Filter {
struct _Handle;
} // namespace Filter

namespace FilterChain {
struct _Handle;
} // namespace FilterChain

namespace Interrupter {
struct _Handle;
} // namespace Interrupter

namespace Link {
struct _Handle;
} // namespace Link

namespace LinkConfig {
struct _Handle;
} // namespace LinkConfig

namespace IP::Version {
// The address family of an endpoint. The address itself is always an IPv4 address;
// IPv6 only changes the family that the endpoint reports.
enum Type { Unspecified = 0, IPv4 = 1, IPv6 = 2 };
} // namespace IP::Version

namespace ErrorCode {
// The values of the per-thread last error (Halvrin::System::Diagnostics::GetLastError).
// Every function of the interface stores one of them before it returns; read it on the
// same thread right after the call.
enum Type : unsigned int {
    Success = 0,
    Failed = 1, // a failure with no code of its own
    NotSupported = 2, // the object does not offer the operation
    InvalidArgument = 3, // a required pointer is null, a size is zero or too small
    InvalidHandle = 4, // the handle passed is null
    InvalidSocket = 5, // a socket cannot be created, or the object has none open
    TimedOut = 6, // a connect did not complete within its time limit
    Interrupted = 7, // a blocking connect was woken by its interrupter
    OutOfMemory = 8, // memory was exhausted
    AlreadyExists = 12, // an entry with the same key is present
    NotFound = 13, // no entry with that key
    NotReady = 17, // a callback that the operation needs is not registered
    NoBinding = 100, // an acceptor was started with no bindings
    BindFailed = 101, // a socket cannot be bound or put to listen
    ConnectFailed = 102, // the connection cannot be made or handed to the pool
    SocketOptionFailed = 103, // setting or reading a socket option failed
    AlreadyStarted = 104, // the object is already started
    NotStarted = 105, // the object is not started, or its link has been closed
    Unexpected = 0xFFFFFFFF // a socket call failed unexpectedly, or a value is unknown
};
} // namespace ErrorCode

} // namespace Halvrin::Network
