// OpenSSL reports failures in a queue per thread. These turn the queue into the text
// that a program reads as a reason, and empty it, so that a failure on one link is
// never reported as the reason of the next one served by the same thread.
#pragma once

#include <string>

namespace Halvrin::Network::Tls::Impl {

// Every error queued on this thread, as OpenSSL's texts joined by "; ", the queue
// emptied; empty when nothing was queued.
std::string TakeOpenSslErrors();

// Empties this thread's queue before an operation whose failure is to be reported.
void ClearOpenSslErrors();

} // namespace Halvrin::Network::Tls::Impl
