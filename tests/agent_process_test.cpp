// The real binary as a process against a real nats-server.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/support/agent_process.h"
#include "tests/support/nats_server.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using support::AgentProcess;
using support::logField;

std::vector<std::string> messages(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const auto& line : lines) out.push_back(logField(line, "msg").value_or("<no msg>"));
  return out;
}

void expectWellFormed(const std::vector<std::string>& lines) {
  for (const auto& line : lines) EXPECT_TRUE(support::isWellFormedLogLine(line)) << line;
}

// Milliseconds since midnight of a record's time, enough to compare nearby records.
double timeOfDayMs(const std::string& line) {
  auto t = logField(line, "time").value();
  int h = std::stoi(t.substr(11, 2)), m = std::stoi(t.substr(14, 2));
  double s = std::stod(t.substr(17, 6));
  return ((h * 60 + m) * 60 + s) * 1000;
}

TEST(AgentProcess, WithoutConfigurationLogsTheOpenFailureAndExitsZero) {
  support::TempDir dir;
  AgentProcess agent({}, dir.path());
  ASSERT_EQ(agent.waitExit(10s), 0);
  auto lines = agent.stderrLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(logField(lines[0], "level"), "INFO");
  EXPECT_EQ(logField(lines[0], "msg"), "Reading configuration");
  EXPECT_EQ(logField(lines[1], "level"), "ERROR");
  EXPECT_NE(logField(lines[1], "msg").value_or("").find("config.yml"), std::string::npos) << lines[1];
  expectWellFormed(lines);
}

TEST(AgentProcess, MissingArgumentFileFallsBackToConfigYml) {
  support::TempDir dir;
  dir.write("config.yml", support::agentConfig("127.0.0.1", support::freePort(), "http://127.0.0.1:1"));
  AgentProcess agent({"missing.yml"}, dir.path());
  ASSERT_TRUE(agent.waitForLine("Connecting to NATS", 10s));
  agent.signal(SIGTERM);
  ASSERT_EQ(agent.waitExit(10s), 0);
  auto msgs = messages(agent.stderrLines());
  ASSERT_GE(msgs.size(), 3u);
  EXPECT_EQ(msgs[1], "Using config file: config.yml");
  EXPECT_EQ(msgs[2], "Configuration loaded");
}

TEST(AgentProcess, SigtermWhileBrokerUnreachableEndsWithInterrupt) {
  support::TempDir dir;
  int port = support::freePort();
  dir.write("config.yml", support::agentConfig("127.0.0.1", port, "http://127.0.0.1:1"));
  AgentProcess agent({}, dir.path());
  ASSERT_TRUE(agent.waitForLine("level=ERROR", 10s));
  agent.signal(SIGTERM);
  ASSERT_EQ(agent.waitExit(10s), 0);
  auto lines = agent.stderrLines();
  auto msgs = messages(lines);
  EXPECT_EQ(msgs.at(3), "Connecting to NATS on 127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(msgs.at(4), "No server available for connection");
  EXPECT_EQ(logField(lines.back(), "level"), "ERROR");
  EXPECT_EQ(msgs.back(), "interrupt");
  for (const auto& m : msgs) {
    EXPECT_NE(m, "Done");
    EXPECT_NE(m, "Closing NATS connection");
  }
  expectWellFormed(lines);
}

TEST(AgentProcess, BrokerStartingLateIsRetriedEveryTwoSeconds) {
  support::TempDir dir;
  int port = support::freePort();
  dir.write("config.yml", support::agentConfig("127.0.0.1", port, "http://127.0.0.1:1"));
  AgentProcess agent({}, dir.path());
  ASSERT_TRUE(agent.waitForLine("level=ERROR", 10s, 3));
  support::NatsServer broker(port);
  ASSERT_TRUE(agent.waitForLine("Connected to NATS", 10s));

  std::vector<double> failures;
  for (const auto& line : agent.stderrLines()) {
    if (logField(line, "level") == "ERROR") failures.push_back(timeOfDayMs(line));
  }
  ASSERT_GE(failures.size(), 3u);
  for (size_t i = 1; i < failures.size(); ++i) {
    double gap = failures[i] - failures[i - 1];
    EXPECT_GT(gap, 1500) << "attempt " << i;
    EXPECT_LT(gap, 3500) << "attempt " << i;
  }
  agent.signal(SIGTERM);
  EXPECT_EQ(agent.waitExit(10s), 0);
}

TEST(AgentProcess, SigintWhileConnectedStopsInOrder) {
  support::NatsServer broker;
  support::TempDir dir;
  dir.write("agent.yml", support::agentConfig("127.0.0.1", broker.port(), "http://127.0.0.1:1"));
  AgentProcess agent({"agent.yml"}, dir.path());
  ASSERT_TRUE(agent.waitForLine("Connected to NATS", 10s));
  agent.signal(SIGINT);
  ASSERT_EQ(agent.waitExit(10s), 0);
  auto lines = agent.stderrLines();
  auto msgs = messages(lines);
  const std::vector<std::string> expected = {
      "Reading configuration", "Using config file: agent.yml", "Configuration loaded",
      "Connecting to NATS on 127.0.0.1:" + std::to_string(broker.port()),
      "Connected to NATS", "Stopping polling", "Done", "Closing NATS connection"};
  EXPECT_EQ(msgs, expected);
  expectWellFormed(lines);
}

TEST(AgentProcess, PollRequestThatCannotBeFormedEndsTheRun) {
  support::NatsServer broker;
  support::TempDir dir;
  dir.write("config.yml", support::agentConfig("127.0.0.1", broker.port(), "\"http://[::1\""));
  AgentProcess agent({}, dir.path());
  ASSERT_EQ(agent.waitExit(20s), 0);
  auto lines = agent.stderrLines();
  auto msgs = messages(lines);
  ASSERT_GE(msgs.size(), 4u);
  EXPECT_EQ(msgs[msgs.size() - 4], "Checking results");
  EXPECT_EQ(msgs[msgs.size() - 3].rfind("Could not create poll request: ", 0), 0u) << msgs[msgs.size() - 3];
  EXPECT_EQ(msgs[msgs.size() - 2], "Done");
  EXPECT_EQ(msgs[msgs.size() - 1], "Closing NATS connection");
  for (const auto& m : msgs) EXPECT_NE(m, "Stopping polling");
  expectWellFormed(lines);
}

}  // namespace
