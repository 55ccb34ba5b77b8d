// The STT client against the fake service over HTTPS: a private CA, mutual
// TLS, a bearer token, credentials in the service URL.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "cmd/agent/stt_client.h"
#include "tests/support/curl_global.h"
#include "tests/support/fake_stt.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_certs.h"

namespace agent {
namespace {

const STTLimits kLimits{.timeouts = {.connect = std::chrono::seconds(5), .stalled = std::chrono::seconds(5)}};

class SttTlsTest : public ::testing::Test {
 protected:
  support::TempDir dir_;
  const support::TestCerts certs_ = support::makeTestCerts(dir_.path());
};

TEST_F(SttTlsTest, ServerCertificateIsVerifiedAgainstTheConfiguredCa) {
  support::FakeStt stt(support::FakeSttTls{.certFile = certs_.serverCert, .keyFile = certs_.serverKey});
  stt.setReply("/poll_all", 200, "[]");

  auto trusted = STTClient({.Host = stt.url(), .Username = "u", .CAFile = certs_.caCert}, kLimits).pollJobs();
  ASSERT_TRUE(trusted.has_value()) << trusted.error().text;
  EXPECT_EQ(trusted->body(), "[]");

  // The system's CAs do not know the test's own.
  auto untrusted = STTClient({.Host = stt.url(), .Username = "u"}, kLimits).pollJobs();
  ASSERT_FALSE(untrusted.has_value());
  EXPECT_NE(untrusted.error().text.find("certificate"), std::string::npos) << untrusted.error().text;
  EXPECT_EQ(stt.requestsTo("/poll_all").size(), 1u);
}

TEST_F(SttTlsTest, MutualTlsNeedsTheClientCertificate) {
  support::FakeStt stt(
      support::FakeSttTls{.certFile = certs_.serverCert, .keyFile = certs_.serverKey, .clientCaFile = certs_.caCert});
  stt.setReply("/poll_all", 200, "[]");

  auto withCert = STTClient({.Host = stt.url(),
                             .Username = "u",
                             .CAFile = certs_.caCert,
                             .CertFile = certs_.clientCert,
                             .KeyFile = certs_.clientKey},
                            kLimits)
                      .pollJobs();
  ASSERT_TRUE(withCert.has_value()) << withCert.error().text;

  auto without = STTClient({.Host = stt.url(), .Username = "u", .CAFile = certs_.caCert}, kLimits).pollJobs();
  EXPECT_FALSE(without.has_value());
  EXPECT_EQ(stt.requestsTo("/poll_all").size(), 1u);
}

TEST_F(SttTlsTest, BearerTokenReachesAllThreeExchanges) {
  support::FakeStt stt(support::FakeSttTls{.certFile = certs_.serverCert, .keyFile = certs_.serverKey});
  stt.setReply("/poll_all", 200, "[]");
  stt.setReply("/transcribe", 200, "job-1");
  stt.setReply("/remove", 200, "");
  const config::STTServiceConfig cfg{
      .Host = stt.url(), .Username = "agent-01", .CAFile = certs_.caCert, .Token = "tok-3xample"};
  logging::Logger logger([](std::string_view) {});
  const auto audio = dir_.write("a.mp3", "ID3 audio");

  ASSERT_TRUE(STTClient(cfg, kLimits).pollJobs().has_value());
  ASSERT_TRUE(STTClient(cfg, kLimits).requestTranscription(logger, audio.string(), 7).has_value());
  ASSERT_TRUE(STTClient(cfg, kLimits).removeProcessedTranscriptions({"job-1"}).has_value());

  for (const char* path : {"/poll_all", "/transcribe", "/remove"}) {
    SCOPED_TRACE(path);
    auto requests = stt.requestsTo(path);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer tok-3xample");
    EXPECT_EQ(requests[0].header("X-User"), "agent-01");
  }
}

TEST_F(SttTlsTest, PasswordInTheServiceUrlIsSentAndNeverShown) {
  support::FakeStt stt(support::FakeSttTls{.certFile = certs_.serverCert, .keyFile = certs_.serverKey});
  stt.setReply("/poll_all", 200, "[]");
  std::string host = stt.url();
  host.insert(host.find("://") + 3, "agent:pa55word@");

  ASSERT_TRUE(STTClient({.Host = host, .Username = "u", .CAFile = certs_.caCert}, kLimits).pollJobs().has_value());
  // "agent:pa55word" in base64.
  EXPECT_EQ(stt.requestsTo("/poll_all").at(0).header("Authorization"), "Basic YWdlbnQ6cGE1NXdvcmQ=");

  // Failing on the certificate, and as a request that cannot be formed.
  for (const std::string& bad : {host, host + "/ x"}) {
    auto failed = STTClient({.Host = bad, .Username = "u"}, kLimits).pollJobs();
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().text.find("pa55word"), std::string::npos) << failed.error().text;
    EXPECT_NE(failed.error().text.find("agent:xxxxx@127.0.0.1"), std::string::npos) << failed.error().text;
  }
}

}  // namespace
}  // namespace agent
