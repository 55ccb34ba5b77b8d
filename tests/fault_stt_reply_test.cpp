// The STT service answering with a body that never ends, under the running
// agent: the agent reads what it uses, drops the connection, and a stop is
// served at once.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/support/agent_log.h"
#include "tests/support/agent_process.h"
#include "tests/support/nats_server.h"
#include "tests/support/raw_http_peer.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;

TEST(FaultSttReply, StopDuringARefusedPollWithAnEndlessBodyIsServedAtOnce) {
  support::NatsServer broker;
  support::RawHttpPeer stt;
  support::TempDir dir;
  stt.setReply("/poll_all",
               {.bytes = "HTTP/1.1 500 Internal Server Error\r\n\r\n", .then = support::RawReply::Then::Endless});
  dir.write("config.yml", support::agentConfig("127.0.0.1", broker.port(), stt.url()));
  support::AgentProcess agent({}, dir.path());
  support::LogOnFailure logOnFailure(agent);

  ASSERT_TRUE(stt.waitForRequests(1, 15s));
  agent.signal(SIGTERM);
  // The body would take the peer many seconds to send in full.
  ASSERT_EQ(agent.waitExit(8s), 0);

  ASSERT_TRUE(stt.waitForExchanges(1, 10s));
  EXPECT_TRUE(stt.exchanges()[0].clientHungUp);
  const auto log = support::parseLog(agent.stderrLines());
  for (const auto& record : log) EXPECT_TRUE(support::isWellFormedLogLine(record.line)) << record.line;
  const std::vector<std::string> tail = {"Checking results", "Invalid response from poll", "Stopping polling", "Done",
                                         "Closing NATS connection"};
  const auto msgs = support::messagesOf(log);
  ASSERT_GE(msgs.size(), tail.size());
  EXPECT_EQ(std::vector<std::string>(msgs.end() - static_cast<std::ptrdiff_t>(tail.size()), msgs.end()), tail);
  EXPECT_EQ(support::logField(log[log.size() - 4].line, "message"), std::string(512, 'x'));
}

}  // namespace
