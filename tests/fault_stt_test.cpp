// The STT service misbehaving under a running agent: down, failing, garbled,
// gone between a hand-over and its removal, and stalling. The agent keeps
// running, loses nothing, and picks up where it was once the service behaves.
// The cycles of the misbehaving service run in process, one after another;
// the stall, whose point is a stop of the process, runs through the binary.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cmd/agent/core_rpc.h"
#include "tests/support/agent_rig.h"
#include "tests/support/core_texts.h"
#include "tests/support/cycle_rig.h"
#include "tests/support/fake_core.h"
#include "tests/support/fake_stt.h"
#include "tests/support/recording_log.h"
#include "tests/support/stt_jobs.h"
#include "tests/support/tcp_relay.h"

namespace {

using namespace std::chrono_literals;
using agent::kHandOverSubject;
using agent::kTaskSubject;
using support::LogRecord;
using support::SttJob;

/// The last ERROR record of the log so far.
LogRecord lastError(const std::vector<LogRecord>& log) {
  for (auto it = log.rbegin(); it != log.rend(); ++it) {
    if (it->level == "ERROR") return *it;
  }
  return {};
}

TEST(FaultSttCycles, ServiceDownFailingOrGarbledIsPolledAgainUntilItRecovers) {
  support::CycleRig rig;
  support::FakeCore core(rig.broker.url());
  support::FakeStt stt;
  support::SttJobs jobs(stt);
  jobs.setRemovalCheck(support::heldByCore([&core] { return core.requests(kHandOverSubject); }));
  support::TcpRelay service(stt.port());  // the address the agent knows; closed
  // Armed by a stage: the service goes away once it has answered a poll, so
  // the cycle's removal finds it gone.
  std::atomic<bool> goneAfterPoll{false};
  const SttJob finished{.id = "k-1", .externalId = "301", .status = 3, .transcription = R"({"text":"kept"})"};
  jobs.add(finished);
  jobs.setObserver([&](const support::RecordedRequest& request) {
    if (request.path == "/poll_all" && goneAfterPoll.exchange(false)) service.close();
  });
  core.setReply(kHandOverSubject, "[1,null]");
  core.setReply(kTaskSubject, "[-8,null]");
  const std::string base = "http://127.0.0.1:" + std::to_string(service.port());
  support::RecordingLog log;
  support::CycleLoop loop({base, "agent-01"}, log.logger(), *rig.link);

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
         EXPECT_EQ(error.attr("code"), "500");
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
    ASSERT_TRUE(loop.runCycle());
    ASSERT_EQ(support::countRecords(log.records(), {.level = "ERROR"}), i + 1);
    stages[i].check(lastError(log.records()));
    if (i < 3) {
      // No poll was acted on: nothing handed over, no task fetched.
      EXPECT_TRUE(core.requests(kHandOverSubject).empty());
      EXPECT_TRUE(core.requests(kTaskSubject).empty());
    }
  }
  // The last stage's cycle went on to the task request; then the service
  // comes back for good, and a task waits at the core.
  ASSERT_EQ(log.records().back().msg, "VEK has no more recordings to transcribe");
  service.open();
  core.queueReply(kTaskSubject, support::taskReply(8, rig.dir.write("8.mp3", "audio eight").string()));

  // The job the removal missed is listed again, handed over again and
  // removed; then the task is fetched and uploaded, all in the next cycle.
  ASSERT_TRUE(loop.runCycle());
  ASSERT_EQ(stt.requestsTo("/transcribe").size(), 1u);

  EXPECT_EQ(core.requests(kHandOverSubject),
            (std::vector<std::string>{handOverPayload(finished), handOverPayload(finished)}));
  EXPECT_EQ(jobs.removed(), std::vector<std::string>{"k-1"});
  EXPECT_TRUE(jobs.removedEarly().empty());
  EXPECT_EQ(jobs.uploads(), (std::map<std::string, int>{{"8", 1}}));
  EXPECT_EQ(stt.requestsTo("/transcribe").at(0).body, "audio eight");
  EXPECT_EQ(support::countRecords(log.records(), {.level = "ERROR"}), stages.size()) << "the last cycle went well";
  EXPECT_EQ(support::malformedLines(log.records()), std::vector<std::string>{});
}

// The bound on a stalled exchange (no byte for 60 s, so about 66 s with curl's
// five-second speed windows) is fixed in the binary; a test of it would take
// over a minute and is left out. Here the stall ends well before it.
TEST(FaultStt, StopDuringAStalledPollIsServedOnceTheExchangeEnds) {
  support::AgentRig rig;
  rig.core.setReply(kTaskSubject, "[-8,null]");
  rig.stt.setReply("/poll_all", 200, "[]");
  rig.stt.stall("/poll_all");
  auto& agent = rig.start();

  ASSERT_TRUE(rig.stt.waitForRequests("/poll_all", 1, 15s));
  agent.signal(SIGTERM);
  // The signal waits for the cycle, and the cycle waits for the service; the
  // operator is told so while it waits.
  ASSERT_TRUE(agent.waitFor({"INFO", "Stop requested; finishing the current cycle"}, 10s));
  EXPECT_FALSE(agent.waitExit(3s)) << "the agent left in the middle of a cycle";
  EXPECT_FALSE(agent.waitFor({.msg = "Stopping polling"}, 0ms));
  rig.stt.release();
  ASSERT_EQ(agent.waitExit(10s), 0);

  const auto log = rig.log();
  const std::vector<std::string> tail = {"Checking results",
                                         "Stop requested; finishing the current cycle",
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
  EXPECT_EQ(support::countRecords(log, {"DEBUG", "Checking results"}), 1u);
  const LogRecord& checking = log[log.size() - tail.size()];
  const LogRecord& stopping = log[log.size() - 3];
  EXPECT_GE(support::millisBetween(checking, stopping), 3000);
}

}  // namespace
