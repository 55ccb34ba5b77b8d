// SIGHUP: the files that hold secrets and keys are read again, for the next
// broker connection and the next request to the STT service; a file that
// cannot be read leaves what was read before in use, and the agent runs on.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/agent_log.h"
#include "tests/support/agent_process.h"
#include "tests/support/fake_stt.h"
#include "tests/support/log_check.h"
#include "tests/support/nats_server.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;

const support::RecordMatch kReread{"INFO", "Credential files read again"};
const support::RecordMatch kNotReread{"ERROR", "Could not read the credential files again"};
const support::RecordMatch kConnected{"INFO", "Connected to NATS"};
const support::RecordMatch kCycle{"DEBUG", "Checking results"};

/// A configuration with the broker's token and the service's bearer token in
/// files of `dir`.
std::string configWithTokenFiles(const support::NatsServer& broker, const support::FakeStt& stt,
                                 const support::TempDir& dir) {
  return fmt::format(
      "nats:\n  host: 127.0.0.1\n  port: {}\n  token_file: {}\n"
      "stt_service:\n  host: {}\n  username: agent-01\n  token_file: {}\n",
      broker.port(), (dir.path() / "nats-token").string(), stt.url(), (dir.path() / "stt-token").string());
}

/// Waits for the `count`th record `match` accepts after the log's first
/// `from` records.
bool waitAfter(support::AgentProcess& agent, std::size_t from, const support::RecordMatch& match,
               std::size_t count = 1) {
  return agent.waitForLog(
      [&](const std::vector<support::LogRecord>& log) { return support::countRecords(log, match, from) >= count; },
      30s);
}

class CredentialReload : public ::testing::Test {
 protected:
  void SetUp() override {
    stt.setReply("/poll_all", 200, "[]");
    dir.write("nats-token", "token-a\n");
    dir.write("stt-token", "bearer-1\n");
    broker.stop();
    broker.start({"--auth", "token-a"});
    dir.write("config.yml", configWithTokenFiles(broker, stt, dir));
  }

  support::NatsServer broker;
  support::FakeStt stt;
  support::TempDir dir;
};

TEST_F(CredentialReload, RotatedBrokerTokenIsUsedForTheNextConnection) {
  support::AgentProcess agent({"config.yml"}, dir.path().string());
  support::LogCheck check(agent);
  ASSERT_TRUE(agent.waitFor(kConnected, 15s));

  // The broker now wants token B; the file says so, and SIGHUP has it read.
  broker.stop();
  broker.start({"--auth", "token-b"});
  dir.write("nats-token", "token-b\n");
  const std::size_t before = agent.log().size();
  agent.signal(SIGHUP);
  ASSERT_TRUE(waitAfter(agent, before, kReread));
  // The client gives the connection up (token A is refused) and the agent
  // opens a new one with token B, then polls on.
  ASSERT_TRUE(waitAfter(agent, before, kConnected)) << "no connection with the new token";
  const std::size_t connected = support::findRecord(agent.log(), kConnected, before);
  ASSERT_TRUE(waitAfter(agent, connected, kCycle));

  agent.signal(SIGTERM);
  ASSERT_EQ(agent.waitExit(15s), 0);
  const auto log = agent.log();
  EXPECT_EQ(support::countRecords(log, kReread), 1u);
  EXPECT_EQ(support::countRecords(log, kNotReread), 0u);
}

TEST_F(CredentialReload, UnreadableFileIsReportedAndTheOldMaterialStaysInUse) {
  support::AgentProcess agent({"config.yml"}, dir.path().string());
  support::LogCheck check(agent);
  ASSERT_TRUE(agent.waitFor(kConnected, 15s));
  ASSERT_TRUE(stt.waitForRequests("/poll_all", 1, 15s));

  // The service token is rotated, but the broker's token file is gone: nothing
  // of the new read is used.
  dir.write("stt-token", "bearer-2\n");
  std::filesystem::remove(dir.path() / "nats-token");
  const std::size_t before = agent.log().size();
  agent.signal(SIGHUP);
  ASSERT_TRUE(waitAfter(agent, before, kNotReread));
  const std::size_t polls = stt.requestsTo("/poll_all").size();
  ASSERT_TRUE(stt.waitForRequests("/poll_all", polls + 1, 15s)) << "the agent stopped polling";

  const auto log = agent.log();
  const auto failed = log[support::findRecord(log, kNotReread, before)];
  EXPECT_EQ(failed.attr("error"),
            fmt::format("nats.token_file {}: No such file or directory", (dir.path() / "nats-token").string()));
  EXPECT_EQ(support::countRecords(log, kReread), 0u);
  for (const auto& request : stt.requestsTo("/poll_all")) {
    EXPECT_EQ(request.header("Authorization"), "Bearer bearer-1");
  }

  // Once the file is back, the next SIGHUP takes both.
  dir.write("nats-token", "token-a\n");
  const std::size_t again = agent.log().size();
  agent.signal(SIGHUP);
  ASSERT_TRUE(waitAfter(agent, again, kReread));
  const std::size_t pollsNow = stt.requestsTo("/poll_all").size();
  ASSERT_TRUE(stt.waitForRequests("/poll_all", pollsNow + 1, 15s));
  EXPECT_EQ(stt.requestsTo("/poll_all").back().header("Authorization"), "Bearer bearer-2");

  agent.signal(SIGTERM);
  ASSERT_EQ(agent.waitExit(15s), 0);
}

}  // namespace
