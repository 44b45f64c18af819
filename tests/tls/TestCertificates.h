// Certificates made by the test run itself, so that no key is ever kept in the
// repository: a certificate authority, a server certificate it signed for
// "localhost" and 127.0.0.1, and one like it that has expired. They are written as
// PEM files into a folder of their own, for the peers that read files, and the folder
// is removed with the set.
#pragma once

#include <string>

namespace Halvrin::Testing::Tls {

class TestCertificates {
public:
    TestCertificates();
    ~TestCertificates();
    TestCertificates(const TestCertificates&) = delete;
    TestCertificates& operator=(const TestCertificates&) = delete;

    // Everything was made and written.
    bool Ready() const { return ready_; }
    const std::string& Folder() const { return folder_; }

    // The authority's certificate, to trust.
    std::string CaFile() const { return folder_ + "/ca.pem"; }
    // The server's certificate chain and key: valid from an hour ago for a day.
    std::string ServerChainFile() const { return folder_ + "/server.pem"; }
    std::string ServerKeyFile() const { return folder_ + "/server.key"; }
    // The same names, expired yesterday.
    std::string ExpiredChainFile() const { return folder_ + "/expired.pem"; }
    std::string ExpiredKeyFile() const { return folder_ + "/expired.key"; }

    // The server chain and key as text, for the configuration's in-memory setters.
    const std::string& ServerChainPem() const { return serverChainPem_; }
    const std::string& ServerKeyPem() const { return serverKeyPem_; }

private:
    bool Make();

    std::string folder_;
    std::string serverChainPem_;
    std::string serverKeyPem_;
    bool ready_ = false;
};

} // namespace Halvrin::Testing::Tls
