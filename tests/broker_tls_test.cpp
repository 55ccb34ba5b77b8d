// The real binary against a broker that speaks only TLS.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <string>

#include "tests/support/agent_config.h"
#include "tests/support/agent_process.h"
#include "tests/support/nats_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_certs.h"

namespace {

using namespace std::chrono_literals;

// Both the NATS client and libcurl sit on OpenSSL. Once the client had set up
// TLS for a failed handshake, the process used to die at exit in OpenSSL's own
// clean-up, after a clean stop. The crash came in most runs, not all, so the
// stop is tried several times.
TEST(BrokerTls, StopAfterFailedHandshakesWithAnUntrustedBrokerExitsZero) {
  support::TempDir dir;
  const support::TestCerts certs = support::makeTestCerts(dir.path());
  support::NatsServer broker;
  broker.stop();
  broker.start({"--tls", "--tlscert", certs.serverCert.string(), "--tlskey", certs.serverKey.string()});
  dir.write("config.yml", support::agentConfig("127.0.0.1", broker.port(), "http://127.0.0.1:1"));

  for (int round = 1; round <= 4; ++round) {
    SCOPED_TRACE(round);
    support::AgentProcess agent({"config.yml"}, dir.path());
    // One failed handshake in some rounds, two in the others.
    const std::size_t handshakes = round % 2 + 1;
    ASSERT_TRUE(agent.waitForLog(
        [&](const auto& log) {
          return std::ranges::count_if(log, [](const support::LogRecord& r) {
                   return r.level == "ERROR" && r.msg.starts_with("SSL handshake error");
                 }) >= static_cast<std::ptrdiff_t>(handshakes);
        },
        15s));
    agent.signal(SIGTERM);
    ASSERT_EQ(agent.waitExit(10s), 0);
    EXPECT_EQ(agent.log().back().msg, "interrupt");
  }
}

}  // namespace
