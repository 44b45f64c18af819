// Configurations and filters: what a configuration refuses, and when a filter cannot
// be made from it; and the per-link functions on handles that are not TLS links.
#include <gtest/gtest.h>

#include "Network/Filter.h"
#include "Network/Tls.h"
#include "System/Diagnostics.h"
#include "TestCertificates.h"

namespace Halvrin::Testing::Tls {
namespace {

namespace Net = ::Halvrin::Network;
using Net::Tls::Role;
using Net::Tls::Version;

// Reads the code that the latest library call left, so it must directly follow the call under
// test. A successful call replaces the code as well: the null-handle test reads Success after a
// row of refusals.
unsigned int LastError()
{
    return System::Diagnostics::GetLastError();
}

// Each test gets one configuration and at most one filter. Both pointers start out null, so
// TearDown can run in full even after a test that stopped early or made no filter.
class Configuration : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(certificates_.Ready()); }
    void TearDown() override
    {
        // The filter goes first, then the configuration it was made from. Either may still be
        // null, which both functions accept.
        Net::Tls::DestroyFilter(filter_);
        Net::Tls::DestroyConfig(config_);
    }

    // Creates the configuration and leaves it with the fixture, which destroys it in TearDown.
    // Only the pointer stored last is destroyed, so a test calls this once.
    Net::Tls::_Config* Make(Role role)
    {
        config_ = Net::Tls::CreateConfig(role);
        // EXPECT and not ASSERT, because a fatal assertion needs a function that returns void.
        EXPECT_NE(config_, nullptr);
        return config_;
    }

    TestCertificates certificates_;
    Net::Tls::_Config* config_ = nullptr;
    Net::Filter::_Handle* filter_ = nullptr;
};

TEST_F(Configuration, AServerNeedsItsCertificateAndAMatchingKey)
{
    Net::Tls::_Config* config = Make(Role::Server);
    // A server without a certificate gets no filter, and the configuration itself keeps the reason
    // for GetConfigError.
    EXPECT_EQ(Net::Tls::CreateFilter(config), nullptr);
    EXPECT_EQ(LastError(), Net::ErrorCode::Failed);
    EXPECT_STRNE(Net::Tls::GetConfigError(config), "");

    // The chain goes in before the key, so that the key has a certificate to be compared with.
    ASSERT_TRUE(Net::Tls::SetCertificateChainFile(config, certificates_.ServerChainFile().c_str()));
    // The expired certificate's key belongs to another certificate.
    EXPECT_FALSE(Net::Tls::SetPrivateKeyFile(config, certificates_.ExpiredKeyFile().c_str()));
    EXPECT_EQ(LastError(), Net::ErrorCode::Failed);
    EXPECT_STRNE(Net::Tls::GetConfigError(config), "");
    // The refused key was not kept, so the configuration is still incomplete.
    EXPECT_EQ(Net::Tls::CreateFilter(config), nullptr);

    // A refusal does not spoil the configuration: with the right key, the same one now makes a
    // filter.
    ASSERT_TRUE(Net::Tls::SetPrivateKeyFile(config, certificates_.ServerKeyFile().c_str()));
    filter_ = Net::Tls::CreateFilter(config);
    EXPECT_NE(filter_, nullptr) << Net::Tls::GetConfigError(config);
}

TEST_F(Configuration, UnreadableFilesAndTextAreRefusedWithAReason)
{
    Net::Tls::_Config* config = Make(Role::Server);
    const std::string missing = certificates_.Folder() + "/missing.pem";
    EXPECT_FALSE(Net::Tls::SetCertificateChainFile(config, missing.c_str()));
    EXPECT_FALSE(Net::Tls::SetPrivateKeyFile(config, missing.c_str()));
    EXPECT_FALSE(Net::Tls::SetTrustedCaFile(config, missing.c_str()));
    const char text[] = "-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n";
    // The length leaves out the terminating zero that sizeof counts. The markers are well formed
    // and only the body is not, so the refusal has to come from reading the content.
    EXPECT_FALSE(Net::Tls::SetCertificateChainPem(config, text, sizeof(text) - 1));
    EXPECT_FALSE(Net::Tls::SetPrivateKeyPem(config, text, sizeof(text) - 1));
    EXPECT_EQ(LastError(), Net::ErrorCode::Failed);
    EXPECT_STRNE(Net::Tls::GetConfigError(config), "");
}

TEST_F(Configuration, AVerifyingClientNeedsAServerName)
{
    Net::Tls::_Config* config = Make(Role::Client);
    EXPECT_EQ(Net::Tls::CreateFilter(config), nullptr);
    // The wording counts here: the reason must name what is missing, not just be present.
    EXPECT_NE(std::string(Net::Tls::GetConfigError(config)).find("server name"), std::string::npos);
    EXPECT_FALSE(Net::Tls::SetServerName(config, ""));
    EXPECT_EQ(LastError(), Net::ErrorCode::InvalidArgument);
    ASSERT_TRUE(Net::Tls::SetServerName(config, "localhost"));
    filter_ = Net::Tls::CreateFilter(config);
    EXPECT_NE(filter_, nullptr) << Net::Tls::GetConfigError(config);
}

TEST_F(Configuration, AServerHasNoServerNameToCheck)
{
    EXPECT_FALSE(Net::Tls::SetServerName(Make(Role::Server), "localhost"));
    EXPECT_EQ(LastError(), Net::ErrorCode::NotSupported);
}

TEST_F(Configuration, ProtocolListsAndVersionsAreChecked)
{
    Net::Tls::_Config* config = Make(Role::Client);
    // A protocol name between commas may not be empty: "h2," ends with an empty one, ",h2" starts
    // with one and "h2,,http/1.1" has one in the middle.
    const char* const badLists[] = { "", ",", "h2,", ",h2", "h2,,http/1.1" };
    for (const char* list : badLists) {
        EXPECT_FALSE(Net::Tls::SetAlpnProtocols(config, list)) << "'" << list << "'";
        EXPECT_EQ(LastError(), Net::ErrorCode::InvalidArgument);
    }
    // ALPN sends each name behind a length of one byte, so 255 characters is the longest name that
    // fits and 256 is one too many.
    EXPECT_FALSE(Net::Tls::SetAlpnProtocols(config, std::string(256, 'a').c_str()));
    EXPECT_TRUE(Net::Tls::SetAlpnProtocols(config, std::string(255, 'a').c_str()));
    EXPECT_TRUE(Net::Tls::SetAlpnProtocols(config, "h2,http/1.1"));

    // The lowest version comes first, then the highest, so 1.3 followed by 1.2 is a range with
    // nothing in it.
    EXPECT_FALSE(Net::Tls::SetVersions(config, Version::Tls13, Version::Tls12));
    EXPECT_EQ(LastError(), Net::ErrorCode::InvalidArgument);
    // TLS 1.1 and below are not to be had.
    EXPECT_FALSE(Net::Tls::SetVersions(config, static_cast<Version>(0x0302), Version::Tls13));
    EXPECT_TRUE(Net::Tls::SetVersions(config, Version::Tls12, Version::Tls13));
}

TEST_F(Configuration, SettingsAFilterSharesAreRefusedOnceItIsMade)
{
    Net::Tls::_Config* config = Make(Role::Client);
    ASSERT_TRUE(Net::Tls::SetServerName(config, "localhost"));
    filter_ = Net::Tls::CreateFilter(config);
    ASSERT_NE(filter_, nullptr);
    // The same kinds of setting are accepted by a configuration that has no filter yet, so it is
    // the filter alone that causes these refusals.
    EXPECT_FALSE(Net::Tls::SetTrustedCaFile(config, certificates_.CaFile().c_str()));
    EXPECT_EQ(LastError(), Net::ErrorCode::AlreadyStarted);
    EXPECT_FALSE(Net::Tls::SetVersions(config, Version::Tls13, Version::Tls13));
    EXPECT_EQ(LastError(), Net::ErrorCode::AlreadyStarted);
    // What each filter copies may still change, for the next filter.
    EXPECT_TRUE(Net::Tls::SetServerName(config, "other.example"));
    EXPECT_TRUE(Net::Tls::SetHandshakeTimeLimit(config, 500));
}

// Needs no fixture: a null handle has to be refused before any certificate or configuration
// matters.
TEST(TlsHandles, NullAndForeignHandlesAreRefused)
{
    EXPECT_FALSE(Net::Tls::SetServerName(nullptr, "x"));
    EXPECT_EQ(LastError(), Net::ErrorCode::InvalidHandle);
    EXPECT_EQ(Net::Tls::CreateFilter(nullptr), nullptr);
    EXPECT_EQ(LastError(), Net::ErrorCode::InvalidHandle);
    EXPECT_STREQ(Net::Tls::GetConfigError(nullptr), "");
    EXPECT_FALSE(Net::Tls::Close(nullptr));
    EXPECT_EQ(LastError(), Net::ErrorCode::InvalidHandle);
    EXPECT_STREQ(Net::Tls::GetFailureReason(nullptr), "");
    // X509_V_OK is 0, so -1 cannot be mistaken for a successful verification.
    EXPECT_EQ(Net::Tls::GetVerifyResult(nullptr), -1);
    // Destroying nothing counts as success, unlike the calls above that need a real handle.
    EXPECT_TRUE(Net::Tls::DestroyFilter(nullptr));
    Net::Tls::DestroyConfig(nullptr);
    EXPECT_EQ(LastError(), Net::ErrorCode::Success);

    // A filter that the TLS library did not make is not destroyed by it.
    Net::Filter::_Handle* plain = Net::Filter::CreateHandle();
    ASSERT_NE(plain, nullptr);
    // The refusal leaves the handle alive and with its owner, so the test still has to destroy it
    // through the filter's own function.
    EXPECT_FALSE(Net::Tls::DestroyFilter(plain));
    EXPECT_EQ(LastError(), Net::ErrorCode::InvalidArgument);
    Net::Filter::DestroyHandle(plain);
}

} // namespace
} // namespace Halvrin::Testing::Tls
