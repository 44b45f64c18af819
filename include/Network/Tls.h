// An extension beside the network library: TLS on TCP links, as a filter. It lives in
// a library of its own (libHalvrin.Network.Tls, on OpenSSL 3), which a program links
// when it includes this header; the network and system libraries do not depend on it.
//
// A program makes a configuration (a server's certificate chain and key, a client's
// trusted certificates and the server name to check), makes a filter from it and adds
// the filter to the chain of a connector or an acceptor, as the first filter (next to
// the socket). Every link of that owner then speaks TLS:
//  - the owner's opened callback runs only once the handshake has completed and, on a
//    client, the server's certificate has been verified;
//  - received data reaches the read stream decrypted, and Link::Send encrypts;
//  - the peer's close_notify is the end of the stream, as the peer's TCP end is on a
//    plain link (Network/LinkExtensions.h): by default the filter answers it with its
//    own close_notify, the link ends receiving and closes once its queue is written;
//  - Tls::Close sends close_notify and closes the link once it has been written;
//    Link::Close sends it too, as the last thing before the connection ends, but does
//    not wait: when earlier data is still queued for a peer that does not read, the
//    close drops it with the rest of the queue (and the peer may then see a
//    truncation).
// A handshake that fails, a certificate that fails verification and a handshake not
// completed within the time limit close the link before the owner hears of it, so the
// owner's callbacks never run for it: the configuration's failure callback tells of
// it, with the reason. A link that fails later (a damaged record) is closed too, and
// its owner's closed callback can read the reason with Tls::GetFailureReason. No key
// material is ever logged or kept in a reason.
//
// Safe by default: a client verifies the server's certificate against the system's
// trusted certificates (or those given) and checks the server name; TLS 1.2 is the
// lowest version; renegotiation and compression are off. The one way to switch
// verification off is SetInsecureNoVerification, which is insecure.
//
// Threads. A configuration is set up on one thread before filters are made from it;
// a filter copies what it needs, so the configuration may be changed or destroyed
// afterwards without touching filters made before. The filter's hooks run on the
// link's threads, as every filter's do. The per-link functions may be called from any
// thread, also from the owner's callbacks; from another thread they wait while a
// callback of the link runs. Strings they return belong to the link, never change once
// set, and stay valid as long as the link does.
//
// Every function stores a code of Network::ErrorCode as the calling thread's last
// error (Halvrin::System::Diagnostics::GetLastError). A null handle gives InvalidHandle
// and false, null or an empty string.
#pragma once

#include "Network/Types.h"

#if defined(HALVRIN_TLS_BUILDING)
#define HALVRIN_TLS_API __attribute__((visibility("default")))
#else
#define HALVRIN_TLS_API
#endif

namespace Halvrin::Network::Tls {

struct _Config;

enum class Role { Client, Server };

// Protocol versions, by their number on the wire.
enum class Version : unsigned int { Tls12 = 0x0303, Tls13 = 0x0304 };

// ---------------------------------------------------------------------------------------
// Configurations

// A configuration of the given role with the safe defaults: versions 1.2 to 1.3, a
// handshake time limit of 10 seconds, close_notify answered, and for a client
// verification on against the system's trusted certificates. Null with OutOfMemory,
// or Failed when OpenSSL cannot be set up.
HALVRIN_TLS_API _Config* CreateConfig(Role role);

// Destroys a configuration; filters made from it keep working. Null is accepted.
HALVRIN_TLS_API void DestroyConfig(_Config* config);

// The certificate chain (leaf first) and the private key, from PEM files or from PEM
// text in memory. A server needs both; a client may give them to present a
// certificate of its own. Failed when they cannot be read or do not match (the key is
// checked against the chain's first certificate once both are set); GetConfigError
// tells why.
HALVRIN_TLS_API bool SetCertificateChainFile(_Config* config, const char* path);
HALVRIN_TLS_API bool SetPrivateKeyFile(_Config* config, const char* path);
HALVRIN_TLS_API bool SetCertificateChainPem(_Config* config, const char* pem, unsigned int size);
HALVRIN_TLS_API bool SetPrivateKeyPem(_Config* config, const char* pem, unsigned int size);

// Trusted certificates for verifying the peer: a PEM file, or a directory prepared
// with `openssl rehash`. Once one is given, the system's trusted certificates are no
// longer used. Failed when it cannot be read.
HALVRIN_TLS_API bool SetTrustedCaFile(_Config* config, const char* path);
HALVRIN_TLS_API bool SetTrustedCaDirectory(_Config* config, const char* path);

// The name a client checks the server's certificate against, and sends as the server
// name indication when it is a host name (a dotted IPv4 address is checked against the
// certificate's addresses and not sent). A client that verifies needs one: CreateFilter
// refuses a client configuration without it. NotSupported on a server configuration,
// InvalidArgument for a null or empty name.
HALVRIN_TLS_API bool SetServerName(_Config* config, const char* name);

// The application protocols to offer (a client) or accept (a server), most preferred
// first, as one comma-separated text ("h2,http/1.1"). A server picks its own first
// choice that the client offers and goes on without one when none matches.
// InvalidArgument for an empty name in the list or one longer than 255 bytes.
HALVRIN_TLS_API bool SetAlpnProtocols(_Config* config, const char* protocols);

// The lowest and highest version to speak. InvalidArgument when lowest > highest.
HALVRIN_TLS_API bool SetVersions(_Config* config, Version lowest, Version highest);

// How long a link may take from its TCP connection to the end of its handshake, in
// milliseconds; a link still shaking hands then is closed with a reason. 0 means no
// limit. Always true.
HALVRIN_TLS_API bool SetHandshakeTimeLimit(_Config* config, unsigned int milliseconds);

// Whether the peer's close_notify is answered at once with the filter's own (true, the
// default, as peers that wait for the answer expect). A program that keeps links open
// after the peer's end (Link::KeepOpenAfterPeerEnds) to go on sending sets false and
// ends with Tls::Close. Always true.
HALVRIN_TLS_API bool SetAnswerCloseNotify(_Config* config, bool answer);

// Called as callback(link, reason, userData) when the TLS of a link fails, just before
// the link is closed, and when a connection ends before its handshake has completed:
// on the thread that found it (a pool thread, or the thread of the handshake time
// limit), with the link's lock held, so it must not wait for another thread that could
// want that lock. The reason is the link's and stays valid as long as the link; the
// per-link functions below may be called for the link from inside. A null callback
// switches it off. Filters made afterwards use it. Always true.
using FailureCallback = void (*)(Link::_Handle* link, const char* reason, void* userData);
HALVRIN_TLS_API bool SetOnFailure(_Config* config, FailureCallback const& callback, void* userData);

// INSECURE: with true, a client accepts any server certificate, for any name, and a
// man in the middle can read and change everything. Only for tests and for talking to
// a server whose certificate cannot be checked. The verification result is still
// computed and readable through GetVerifyResult. Always true.
HALVRIN_TLS_API bool SetInsecureNoVerification(_Config* config, bool insecure);

// Why the last failed setting of this configuration failed: OpenSSL's text of the
// error. Empty when none failed.
HALVRIN_TLS_API const char* GetConfigError(_Config* config);

// ---------------------------------------------------------------------------------------
// Filters

// A TLS filter made from the configuration's current settings, to add to a filter
// chain like any filter. Failed (with GetConfigError telling why) when the settings
// cannot make a working side: a server without a certificate and a key, a client that
// verifies without a server name. Null with OutOfMemory when memory is exhausted.
HALVRIN_TLS_API Filter::_Handle* CreateFilter(_Config* config);

// Destroys a filter made by CreateFilter, once every link that used it has closed and
// it stands in no chain that links may still use (as for any filter). Null is
// accepted. InvalidArgument and nothing done for a filter that CreateFilter did not
// make.
HALVRIN_TLS_API bool DestroyFilter(Filter::_Handle* filter);

// ---------------------------------------------------------------------------------------
// Links of a TLS filter

// Sends close_notify and closes the link once everything queued before it has been
// written (Link::CloseWhenSent). NotStarted on a link already closing or ended, or
// one whose handshake has not completed; NotFound on a link that no TLS filter serves.
HALVRIN_TLS_API bool Close(Link::_Handle* link);

// Sends close_notify and shuts the link's sending side down once it has been written
// (Link::ShutdownSend): the peer reads the end of the stream, and the link goes on
// receiving until the peer's close_notify or TCP end. Errors as for Close.
HALVRIN_TLS_API bool ShutdownSend(Link::_Handle* link);

// Whether the handshake has completed on the link. False with NotFound on a link that
// no TLS filter serves.
HALVRIN_TLS_API bool IsEstablished(Link::_Handle* link);

// Whether the peer ended its stream with close_notify. A stream that ended without it
// (the peer's TCP end, HasPeerEnded true and this false) may have been cut short by
// somebody in between. False with NotFound on a link that no TLS filter serves.
HALVRIN_TLS_API bool HasPeerClosedCleanly(Link::_Handle* link);

// The version spoken ("TLSv1.3"), the application protocol agreed on, the subject of
// the peer's certificate in RFC 2253 form ("CN=example,O=Example"); empty until the
// handshake has completed, or when there is none. Empty with NotFound on a link that
// no TLS filter serves.
HALVRIN_TLS_API const char* GetVersion(Link::_Handle* link);
HALVRIN_TLS_API const char* GetAlpnProtocol(Link::_Handle* link);
HALVRIN_TLS_API const char* GetPeerSubject(Link::_Handle* link);

// The result of verifying the peer's certificate: 0 when it was verified (or, on a
// server, when the client presented none), otherwise OpenSSL's verification error
// code (X509_V_ERR_...), also when SetInsecureNoVerification let the handshake go on.
// -1 with NotFound on a link that no TLS filter serves.
HALVRIN_TLS_API long GetVerifyResult(Link::_Handle* link);

// Why the link's TLS failed: OpenSSL's error text, with the verification error's text
// when the peer's certificate was refused, or the time limit that ran out. Empty while
// nothing failed (also after a clean close).
HALVRIN_TLS_API const char* GetFailureReason(Link::_Handle* link);

} // namespace Halvrin::Network::Tls
