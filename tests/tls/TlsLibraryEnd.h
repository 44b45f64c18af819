// The library's end of the TLS tests: an acceptor listening on loopback, or a
// connector, on a pool of its own, with a chain that holds one TLS filter made from a
// configuration the test fills in. It records what the owner saw of its links (the
// TLS details when a link opened, the reason when it closed, the bytes received) and,
// as a server, echoes what it receives.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "Network/Acceptor.h"
#include "Network/Connector.h"
#include "Network/Link.h"
#include "Network/Tls.h"
#include "System/ThreadPool.h"
#include "TestSupport.h"

namespace Halvrin::Testing::Tls {

namespace Net = ::Halvrin::Network;

// What the owner saw of a link: the TLS details in its opened callback, how it ended
// in its closed callback.
struct LinkRecord {
    bool opened = false;
    bool closed = false;
    std::string version;
    std::string alpn;
    std::string subject;
    long verifyResult = -1;
    std::string failure; // as the failure callback or the closed callback read it
    bool failureReported = false;
    bool peerClosedCleanly = false;
    bool peerEnded = false;
};

class TlsLibraryEnd {
public:
    using Configure = std::function<void(Net::Tls::_Config*)>;

    // A server echoes what it receives; a client does not. `configure` fills in the
    // configuration before the filter is made from it.
    TlsLibraryEnd(Net::Tls::Role role, const Configure& configure);
    ~TlsLibraryEnd();
    TlsLibraryEnd(const TlsLibraryEnd&) = delete;
    TlsLibraryEnd& operator=(const TlsLibraryEnd&) = delete;

    // Everything was made (and a server listens); otherwise Problem tells what failed.
    bool Ready() const { return ready_; }
    const std::string& Problem() const { return problem_; }
    unsigned short Port() const { return port_; }

    // A client's connection to 127.0.0.1:`port`: true once handed to the pool.
    bool Connect(unsigned short port);

    bool WaitForOpened() { return opened_.WaitFor(1); }
    bool WaitForClosed() { return closed_.WaitFor(1); }
    // Until the configuration's failure callback has run for a link.
    bool WaitForFailed() { return failed_.WaitFor(1); }
    // Until at least `size` bytes have been received in all.
    bool WaitForReceived(std::size_t size);

    // The first link, held by a reference of this end from its opened callback.
    Net::Link::_Handle* FirstLink();
    LinkRecord Record();
    std::vector<unsigned char> Received();

private:
    static void Opened(Net::Link::_Handle* link, void* self);
    static void ReceivedData(Net::Link::_Handle* link, void* self);
    static void Closed(Net::Link::_Handle* link, void* self);
    static void Failed(Net::Link::_Handle* link, const char* reason, void* self);

    Net::Tls::Role role_;
    bool ready_ = false;
    std::string problem_;
    unsigned short port_ = 0;
    System::Threading::ThreadPool::_Handle* pool_ = nullptr;
    Net::Tls::_Config* config_ = nullptr;
    Net::Filter::_Handle* filter_ = nullptr;
    Net::FilterChain::_Handle* chain_ = nullptr;
    Net::Acceptor::_Handle* acceptor_ = nullptr;
    Net::Connector::_Handle* connector_ = nullptr;

    std::mutex mutex_;
    Net::Link::_Handle* firstLink_ = nullptr;
    LinkRecord record_;
    std::vector<unsigned char> received_;
    std::condition_variable receivedChanged_;
    Signal opened_;
    Signal closed_;
    Signal failed_;
};

} // namespace Halvrin::Testing::Tls
