// The STT service misbehaving under a running agent: down, failing, garbled,
// gone between a hand-over and its removal, and stalling. The agent keeps
// running, loses nothing, and picks up where it was once the service behaves.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "cmd/agent/core_rpc.h"
#include "tests/support/agent_log.h"
#include "tests/support/agent_process.h"
#include "tests/support/core_texts.h"
#include "tests/support/fake_core.h"
#include "tests/support/fake_stt.h"
#include "tests/support/nats_server.h"
#include "tests/support/stt_jobs.h"
#include "tests/support/tcp_relay.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using support::LogRecord;
using support::SttJob;

const std::string kTask{agent::kTaskSubject};
const std::string kHandOver{agent::kHandOverSubject};

std::size_t errorCount(support::AgentProcess& agent) {
  std::size_t n = 0;
  for (const auto& record : support::parseLog(agent.stderrLines())) n += record.level == "ERROR";
  return n;
}

/// The last ERROR record of the log so far.
LogRecord lastError(support::AgentProcess& agent) {
  auto log = support::parseLog(agent.stderrLines());
  for (auto it = log.rbegin(); it != log.rend(); ++it) {
    if (it->level == "ERROR") return *it;
  }
  return {};
}

TEST(FaultStt, ServiceDownFailingOrGarbledIsPolledAgainUntilItRecovers) {
  support::NatsServer broker;
  support::FakeCore core(broker.url());
  support::FakeStt stt;
  support::SttJobs jobs(stt);
  support::TcpRelay service(stt.port());  // the address the agent knows
  support::TempDir dir;
  jobs.setRemovalCheck(support::heldByCore([&] { return core.requests(kHandOver); }));
  const SttJob finished{.id = "k-1", .externalId = "301", .status = 3, .transcription = R"({"text":"kept"})"};
  jobs.add(finished);
  // Armed by a stage: the service goes away once it has answered a poll, so
  // the cycle's removal finds it gone.
  std::atomic<bool> goneAfterPoll{false};
  jobs.setObserver([&](const support::RecordedRequest& request) {
    if (request.path == "/poll_all" && goneAfterPoll.exchange(false)) service.close();
  });
  core.setReply(kHandOver, "[1,null]");
  core.setReply(kTask, "[-8,null]");
  const std::string base = "http://127.0.0.1:" + std::to_string(service.port());
  dir.write("config.yml", support::agentConfig("127.0.0.1", broker.port(), base));
  support::AgentProcess agent({}, dir.path());
  support::LogOnFailure logOnFailure(agent);

  // One cycle per stage; each stage is set up between two cycles and ends
  // with the ERROR its fault causes.
  struct Stage {
    const char* name;
    std::function<void()> arrange;
    std::function<void(const LogRecord& error)> check;
  };
  const std::vector<Stage> stages = {
      {"connection refused", [] {},
       [&](const LogRecord& error) {
         EXPECT_TRUE(error.msg.starts_with("Post \"" + base + "/poll_all\": ")) << error.line;
         EXPECT_NE(error.msg.find("connection refused"), std::string::npos) << error.line;
       }},
      {"status 500",
       [&] {
         service.open();
         jobs.queueFault("/poll_all", {.status = 500, .body = "service unavailable", .contentType = "text/plain"});
       },
       [&](const LogRecord& error) {
         EXPECT_EQ(error.msg, "Invalid response from poll");
         EXPECT_EQ(support::logField(error.line, "code"), "500");
       }},
      {"garbled listing",
       [&] {
         jobs.queueFault("/poll_all",
                         {.status = 200, .body = R"([{"id":"k-1","status":"three","external_id":"301"}])"});
       },
       [&](const LogRecord& error) { EXPECT_NE(error.msg.find("status"), std::string::npos) << error.line; }},
      {"gone before the removal", [&] { goneAfterPoll = true; },
       [&](const LogRecord& error) {
         EXPECT_TRUE(error.msg.starts_with("Could not remove processed transcriptions Post \"" + base + "/remove\": "))
             << error.line;
       }},
  };
  for (std::size_t i = 0; i < stages.size(); ++i) {
    SCOPED_TRACE(stages[i].name);
    stages[i].arrange();
    ASSERT_TRUE(support::waitUntil([&] { return errorCount(agent) > i; }, 15s));
    stages[i].check(lastError(agent));
    if (i < 3) {
      // No poll was acted on: nothing handed over, no task fetched.
      EXPECT_TRUE(core.requests(kHandOver).empty());
      EXPECT_TRUE(core.requests(kTask).empty());
    }
  }
  // The last stage's cycle goes on to the task request; then the service
  // comes back for good, and a task waits at the core.
  ASSERT_TRUE(agent.waitForLine("VEK has no more recordings to transcribe", 10s));
  service.open();
  core.queueReply(kTask, support::taskReply(8, dir.write("8.mp3", "audio eight").string()));

  // The job the removal missed is listed again, handed over again (at least
  // once) and removed; then the task is fetched and uploaded.
  ASSERT_TRUE(stt.waitForRequests("/transcribe", 1, 15s));
  agent.signal(SIGTERM);
  ASSERT_EQ(agent.waitExit(15s), 0);

  EXPECT_EQ(core.requests(kHandOver), (std::vector<std::string>{handOverPayload(finished), handOverPayload(finished)}));
  EXPECT_EQ(jobs.removed(), std::vector<std::string>{"k-1"});
  EXPECT_TRUE(jobs.removedEarly().empty());
  EXPECT_EQ(jobs.uploads(), (std::map<std::string, int>{{"8", 1}}));
  EXPECT_EQ(stt.requestsTo("/transcribe").at(0).body, "audio eight");
  auto log = support::parseLog(agent.stderrLines());
  for (const auto& record : log) EXPECT_TRUE(support::isWellFormedLogLine(record.line)) << record.line;
  EXPECT_EQ(support::messagesOf(log).back(), "Closing NATS connection");
}

// The bound on a stalled exchange (no byte for 60 s, so about 66 s with curl's
// five-second speed windows) is fixed in the binary; a test of it would take
// over a minute and is left out. Here the stall ends well before it.
TEST(FaultStt, StopDuringAStalledPollIsServedOnceTheExchangeEnds) {
  support::NatsServer broker;
  support::FakeCore core(broker.url());
  support::FakeStt stt;
  support::TempDir dir;
  core.setReply(kTask, "[-8,null]");
  stt.setReply("/poll_all", 200, "[]");
  stt.stall("/poll_all");
  dir.write("config.yml", support::agentConfig("127.0.0.1", broker.port(), stt.url()));
  support::AgentProcess agent({}, dir.path());
  support::LogOnFailure logOnFailure(agent);

  ASSERT_TRUE(stt.waitForRequests("/poll_all", 1, 15s));
  agent.signal(SIGTERM);
  // The signal waits for the cycle, and the cycle waits for the service.
  EXPECT_FALSE(agent.waitExit(3s)) << "the agent left in the middle of a cycle";
  EXPECT_FALSE(agent.waitForLine("Stopping polling", 0ms));
  stt.release();
  ASSERT_EQ(agent.waitExit(10s), 0);

  auto log = support::parseLog(agent.stderrLines());
  for (const auto& record : log) EXPECT_TRUE(support::isWellFormedLogLine(record.line)) << record.line;
  const std::vector<std::string> tail = {"Checking results",
                                         "[]",
                                         "Nothing to do, requesting tasks from vek-core",
                                         "Sending [[],{}]",
                                         "VEK has no more recordings to transcribe",
                                         "Stopping polling",
                                         "Done",
                                         "Closing NATS connection"};
  const auto msgs = support::messagesOf(log);
  ASSERT_GE(msgs.size(), tail.size());
  EXPECT_EQ(std::vector<std::string>(msgs.end() - static_cast<std::ptrdiff_t>(tail.size()), msgs.end()), tail);
  EXPECT_EQ(support::countRecords(log, "DEBUG", "Checking results"), 1u);
  const LogRecord& checking = log[log.size() - tail.size()];
  const LogRecord& stopping = log[log.size() - 3];
  EXPECT_GE(support::millisBetween(checking, stopping), 3000);
}

}  // namespace
