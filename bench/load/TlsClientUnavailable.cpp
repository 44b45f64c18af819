// The load generator where there is no OpenSSL to build TlsClient.cpp on (the Windows
// cross build): a run that asks for TLS fails to start with a line that says why;
// without TLS the reads and writes are the plain socket's.
#include "TlsClient.h"

#include <cstdio>

namespace Load {

TlsClient::TlsClient(bool enabled)
{
    if (!enabled)
        return;
    std::fprintf(stderr, "load: TLS is not available in this build (it has no OpenSSL)\n");
    ready_ = false;
}

TlsClient::~TlsClient() = default;

SSL* TlsClient::NewSession(BenchSockets::Socket) const
{
    return nullptr;
}

Handshake ContinueHandshake(SSL*)
{
    return Handshake::Failed;
}

void EndSession(SSL*) { }

ssize_t ReadSome(BenchSockets::Socket fd, SSL*, void* buffer, std::size_t size)
{
    return BenchSockets::ReadStream(fd, buffer, size);
}

ssize_t SendSome(BenchSockets::Socket fd, SSL*, const void* data, std::size_t size)
{
    return BenchSockets::SendStream(fd, data, size);
}

} // namespace Load
