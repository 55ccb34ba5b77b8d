// The real binary as a process: its start-up, its connection to the broker,
// and how it stops.
#include "tests/support/agent_process.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cmd/agent/core_rpc.h"
#include "tests/support/agent_config.h"
#include "tests/support/agent_rig.h"
#include "tests/support/core_texts.h"
#include "tests/support/fake_core.h"
#include "tests/support/fake_stt.h"
#include "tests/support/log_check.h"
#include "tests/support/nats_server.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using agent::kHandOverSubject;
using agent::kTaskSubject;
using support::AgentProcess;

// Without a broker, or with one that starts late, the rig does not fit: these
// tests run the agent on their own.

TEST(AgentProcess, WithoutConfigurationLogsTheOpenFailureAndExitsZero) {
  support::TempDir dir;
  AgentProcess agent({}, dir.path());
  support::LogCheck logCheck(agent);
  ASSERT_EQ(agent.waitExit(10s), 0);
  const auto log = agent.log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].level, "INFO");
  EXPECT_EQ(log[0].msg, "Reading configuration");
  EXPECT_EQ(log[1].level, "ERROR");
  EXPECT_NE(log[1].msg.find("config.yml"), std::string::npos) << log[1].line;
}

TEST(AgentProcess, MissingArgumentFileFallsBackToConfigYml) {
  support::TempDir dir;
  const int port = support::freePort();
  dir.write("config.yml", support::agentConfig("127.0.0.1", port, "http://127.0.0.1:1"));
  AgentProcess agent({"missing.yml"}, dir.path());
  support::LogCheck logCheck(agent);
  ASSERT_TRUE(agent.waitFor({.msg = "Connecting to NATS on 127.0.0.1:" + std::to_string(port)}, 10s));
  agent.signal(SIGTERM);
  ASSERT_EQ(agent.waitExit(10s), 0);
  const auto msgs = support::messagesOf(agent.log());
  ASSERT_GE(msgs.size(), 3u);
  EXPECT_EQ(msgs[1], "Using config file: config.yml");
  EXPECT_EQ(msgs[2], "Configuration loaded");
}

// A file that exists but that the agent's user may not read ends the start
// (and fails the check) naming it, instead of falling back to the next file
// of the search order, which would run a configuration not meant for it.
TEST(AgentProcess, ConfigurationTheUserCannotReadIsNotPassedOver) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* unreadable;
    int status;
    std::string checkOutput;  ///< empty: a run, judged by its log
  };
  const Case cases[] = {
      {"the named file, run", {"agent.yml"}, "agent.yml", 0, ""},
      {"the named file, check",
       {"--check-config", "agent.yml"},
       "agent.yml",
       1,
       "check configuration: FAILED: open agent.yml: Permission denied\n"},
      {"config.local.yml, run", {}, "config.local.yml", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    support::TempDir dir;
    // The unprivileged user runs in the folder and may read config.yml.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    dir.write("config.yml", support::agentConfig("127.0.0.1", support::freePort(), "http://127.0.0.1:1"));
    const std::string unreadable = dir.write(c.unreadable, "nats:\n  port: 4222\n").string();
    // Mode 0 stops the owner too, should the tests run unprivileged already.
    ASSERT_EQ(::chmod(unreadable.c_str(), 0), 0);
    AgentProcess agent(c.args, dir.path(), {.unprivileged = true});
    ASSERT_EQ(agent.waitExit(10s), c.status);
    if (!c.checkOutput.empty()) {
      EXPECT_EQ(agent.stdoutText(), c.checkOutput);
      continue;
    }
    const auto log = agent.log();
    ASSERT_EQ(log.size(), 2u) << ::testing::PrintToString(support::messagesOf(log));
    EXPECT_EQ(log[0].msg, "Reading configuration");
    EXPECT_EQ(log[1].level, "ERROR");
    EXPECT_EQ(log[1].msg, fmt::format("open {}: Permission denied", c.unreadable));
  }
}

TEST(AgentProcess, SigtermWhileBrokerUnreachableEndsWithInterrupt) {
  support::TempDir dir;
  const int port = support::freePort();
  dir.write("config.yml", support::agentConfig("127.0.0.1", port, "http://127.0.0.1:1"));
  AgentProcess agent({}, dir.path());
  support::LogCheck logCheck(agent);
  ASSERT_TRUE(agent.waitFor({.level = "ERROR"}, 10s));
  agent.signal(SIGTERM);
  ASSERT_EQ(agent.waitExit(10s), 0);
  const auto log = agent.log();
  const auto msgs = support::messagesOf(log);
  EXPECT_EQ(msgs.at(3), "Connecting to NATS on 127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(msgs.at(4), "No server available for connection");
  EXPECT_EQ(log.back().level, "ERROR");
  EXPECT_EQ(msgs.back(), "interrupt");
  for (const auto& m : msgs) {
    EXPECT_NE(m, "Done");
    EXPECT_NE(m, "Closing NATS connection");
  }
}

TEST(AgentProcess, BrokerStartingLateIsRetriedEveryTwoSeconds) {
  support::TempDir dir;
  const int port = support::freePort();
  dir.write("config.yml", support::agentConfig("127.0.0.1", port, "http://127.0.0.1:1"));
  AgentProcess agent({}, dir.path());
  support::LogCheck logCheck(agent);
  ASSERT_TRUE(agent.waitFor({.level = "ERROR"}, 10s, 3));
  support::NatsServer broker(port);
  ASSERT_TRUE(agent.waitFor({.msg = "Connected to NATS"}, 10s));

  std::vector<support::LogRecord> failures;
  for (const auto& record : agent.log()) {
    if (record.level == "ERROR") failures.push_back(record);
  }
  ASSERT_GE(failures.size(), 3u);
  for (size_t i = 1; i < failures.size(); ++i) {
    double gap = support::millisBetween(failures[i - 1], failures[i]);
    EXPECT_GT(gap, 1500) << "attempt " << i;
    EXPECT_LT(gap, 3500) << "attempt " << i;
  }
  agent.signal(SIGTERM);
  EXPECT_EQ(agent.waitExit(10s), 0);
}

TEST(AgentProcess, SigintWhileConnectedStopsInOrder) {
  support::AgentRig rig;
  rig.dir.write("agent.yml", rig.config());
  auto& agent = rig.start({}, {"agent.yml"});
  ASSERT_TRUE(agent.waitFor({.msg = "Connected to NATS"}, 10s));
  agent.signal(SIGINT);
  ASSERT_EQ(agent.waitExit(10s), 0);
  const std::vector<std::string> expected = {"Reading configuration",
                                             "Using config file: agent.yml",
                                             "Configuration loaded",
                                             "Connecting to NATS on 127.0.0.1:" + std::to_string(rig.broker.port()),
                                             "Connected to NATS",
                                             "Stopping polling",
                                             "Done",
                                             "Closing NATS connection"};
  EXPECT_EQ(support::messagesOf(rig.log()), expected);
}

TEST(AgentProcess, PollRequestThatCannotBeFormedEndsTheRun) {
  support::AgentRig rig;
  auto& agent = rig.start("\"http://[::1\"");
  ASSERT_EQ(agent.waitExit(20s), 0);
  const auto msgs = support::messagesOf(rig.log());
  ASSERT_GE(msgs.size(), 4u);
  EXPECT_EQ(msgs[msgs.size() - 4], "Checking results");
  EXPECT_EQ(msgs[msgs.size() - 3].rfind("Could not create poll request: ", 0), 0u) << msgs[msgs.size() - 3];
  EXPECT_EQ(msgs[msgs.size() - 2], "Done");
  EXPECT_EQ(msgs[msgs.size() - 1], "Closing NATS connection");
  for (const auto& m : msgs) EXPECT_NE(m, "Stopping polling");
}

// A standard error that nobody reads from the start costs the records, never
// the agent: it still ends as it would have (here: no configuration, status 0).
TEST(AgentProcess, StandardErrorThatNobodyReadsDoesNotKillTheAgent) {
  support::TempDir dir;
  AgentProcess agent({}, dir.path(), {.stderrUnread = true});
  ASSERT_EQ(agent.waitExit(10s), 0);
}

// With hardly any descriptor left, each step that needs one says why it
// failed (EMFILE), and the agent goes on as that step goes on after any
// failure: the connection is tried again, the cycles keep their pace.
TEST(AgentProcess, DescriptorShortageIsReportedAndSurvived) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer's runtime opens descriptors of its own (the leak check at
  // exit among them), so a limit of a few descriptors tests it, not the agent.
  GTEST_SKIP() << "needs the plain build: the sanitizer runtime needs descriptors of its own";
#endif
  support::NatsServer broker;
  support::TempDir dir;
  dir.write("config.yml", support::agentConfig("127.0.0.1", broker.port(), "http://127.0.0.1:1"));
  struct Case {
    unsigned limit;
    /// What shows the step going on: this record, twice.
    support::RecordMatch goingOn;
  } cases[] = {
      {4, {"ERROR", "No server available for connection; no descriptor left: too many open files (EMFILE)"}},
      {5, {"ERROR", "No server available for connection; no descriptor left: too many open files (EMFILE)"}},
      {6, {"DEBUG", "Checking results"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    AgentProcess agent({"config.yml"}, dir.path(), {.maxDescriptors = c.limit});
    const bool reported = agent.waitForLog(
        [](const std::vector<support::LogRecord>& log) {
          return std::any_of(log.begin(), log.end(), [](const support::LogRecord& r) {
            return r.level == "ERROR" && r.msg.find("(EMFILE)") != std::string::npos;
          });
        },
        20s);
    EXPECT_TRUE(reported);
    EXPECT_TRUE(agent.waitFor(c.goingOn, 30s, 2));
    agent.signal(SIGTERM);
    EXPECT_EQ(agent.waitExit(10s), 0);
  }
}

// Started with standard error closed, the agent must not let the first file
// it opens take descriptor 2: with a state file that is the lock file, which
// would then receive every record.
TEST(AgentProcess, ClosedStandardErrorLeavesTheLockFileEmpty) {
  support::NatsServer broker;
  support::FakeCore core(broker.url());
  support::FakeStt stt;
  support::TempDir dir;
  stt.setReply("/poll_all", 200, "[]");
  core.setReply(kTaskSubject, "[-8,null]");
  dir.write("config.yml", support::agentConfig("127.0.0.1", broker.port(), stt.url()) + "state:\n  file: state.json\n");
  AgentProcess agent({}, dir.path(), {.closedStandard = {STDERR_FILENO}});
  // Two cycles, each asking the core: it runs as it would with a log.
  ASSERT_TRUE(core.waitForRequests(kTaskSubject, 2, 30s));
  agent.signal(SIGTERM);
  ASSERT_EQ(agent.waitExit(15s), 0);
  ASSERT_TRUE(std::filesystem::exists(dir.path() / "state.json.lock"));
  EXPECT_EQ(std::filesystem::file_size(dir.path() / "state.json.lock"), 0u);
}

/// How many client connections `broker` has accepted since it started, from
/// its monitoring port; nothing when that cannot be read.
std::optional<long> brokerConnectionsSoFar(int monitorPort) {
  httplib::Client monitor("127.0.0.1", monitorPort);
  auto reply = monitor.Get("/varz");
  if (!reply || reply->status != 200) return std::nullopt;
  const std::string key = "\"total_connections\":";
  const auto at = reply->body.find(key);
  if (at == std::string::npos) return std::nullopt;
  return std::strtol(reply->body.c_str() + at + key.size(), nullptr, 10);
}

// With standard input, output and error all closed, the broker's connection
// must not become descriptor 2: the first record would go to the broker,
// which drops the agent for a protocol violation (the client then connects
// again, so the work itself would still get done). A whole hand-over (the
// task's request, its upload, the transcription handed to the core, cycles
// apart) on the agent's one and only connection shows it kept.
TEST(AgentProcess, AllStandardDescriptorsClosedStillServesTheCore) {
  support::NatsServer broker;
  const int monitorPort = support::freePort();
  broker.stop();
  broker.start({"-m", std::to_string(monitorPort)});
  support::FakeCore core(broker.url());
  support::FakeStt stt;
  support::TempDir dir;
  const std::string audio = dir.write("7.mp3", "ID3 audio").string();
  stt.queueReply("/poll_all", {.status = 200, .body = "[]"});
  stt.setReply("/poll_all", 200, R"([{"id":"job-1","status":3,"external_id":"7","transcription":"hello"}])");
  stt.setReply("/transcribe", 200, "job-1");
  stt.setReply("/remove", 200, "");
  core.queueReply(kTaskSubject, support::taskReply(7, audio));
  core.setReply(kTaskSubject, "[-8,null]");
  core.setReply(kHandOverSubject, "[1,null]");
  dir.write("config.yml", support::agentConfig("127.0.0.1", broker.port(), stt.url()));
  // The core's, and the probes that saw the broker up.
  const auto before = brokerConnectionsSoFar(monitorPort);
  ASSERT_TRUE(before);
  AgentProcess agent({}, dir.path(), {.closedStandard = {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}});
  ASSERT_TRUE(core.waitForRequests(kHandOverSubject, 1, 40s));
  EXPECT_NE(core.requests(kHandOverSubject).front().find("hello"), std::string::npos);
  EXPECT_TRUE(stt.waitForRequests("/remove", 1, 20s));
  EXPECT_EQ(brokerConnectionsSoFar(monitorPort), *before + 1);  // the agent's, once
  agent.signal(SIGTERM);
  EXPECT_EQ(agent.waitExit(15s), 0);
}

}  // namespace
