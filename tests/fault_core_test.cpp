// The core misbehaving under a running agent: not answering at all, then
// answering garbage. Each failure costs only its own step; the finished job
// stays with the STT service until the core has taken it.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <map>
#include <string>
#include <vector>

#include "cmd/agent/core_rpc.h"
#include "tests/support/agent_rig.h"
#include "tests/support/core_texts.h"

namespace {

using namespace std::chrono_literals;
using agent::kHandOverSubject;
using agent::kTaskSubject;
using support::SttJob;

TEST(FaultCore, SilenceAndGarbageFromTheCoreCostOnlyTheirStep) {
  support::AgentRig rig(support::SttPeer::JobBook);
  const SttJob finished{.id = "j-1", .externalId = "201", .status = 3, .transcription = R"({"text":"words"})"};
  rig.jobs().add(finished);

  // Not JSON, and not valid UTF-8 either.
  const std::string garbage = "<html>502 Bad Gateway</html> \xff\xfe";
  rig.core.queueReply(kHandOverSubject, std::nullopt);
  rig.core.setReply(kHandOverSubject, "this is no reply at all");  // any reply is a success
  rig.core.queueReply(kTaskSubject, garbage);
  rig.core.queueReply(kTaskSubject, std::nullopt);
  rig.core.queueReply(kTaskSubject, support::taskReply(7, rig.dir.write("7.mp3", "audio seven").string()));
  rig.core.setReply(kTaskSubject, "[-8,null]");
  rig.start();

  // Cycle 1: the hand-over times out (10 s); the task reply is garbage.
  // Cycle 2: the hand-over is answered with nonsense, which is success; the
  // task request times out (5 s). Cycle 3: a task, uploaded.
  ASSERT_TRUE(rig.stt.waitForRequests("/transcribe", 1, 45s));
  ASSERT_EQ(rig.stop(), 0);

  const auto log = rig.log();
  const std::size_t handing = support::findRecord(log, {.msg = "Handing transcription over to core"});
  const std::size_t handOverFailed = support::findRecord(log, {.msg = "Could not request transcription"}, handing);
  ASSERT_LT(handOverFailed, log.size());
  EXPECT_EQ(log[handOverFailed].level, "ERROR");
  EXPECT_GT(support::millisBetween(log[handing], log[handOverFailed]), 9'000);
  EXPECT_LT(support::millisBetween(log[handing], log[handOverFailed]), 14'000);

  // Nothing was removed in the cycle whose hand-over failed; the next cycle
  // handed the job over again and removed it.
  const std::string clearing = "Transcription processed and handed over, clearing 1 transcriptions";
  const std::size_t cleared = support::findRecord(log, {.msg = clearing});
  EXPECT_GT(cleared, handOverFailed);
  EXPECT_LT(cleared, log.size());
  EXPECT_EQ(support::countRecords(log, {"INFO", clearing}), 1u);

  // The garbage went raw to standard output as one line, its decoding error
  // to the log; the silence ended after 5 s with the client's time-out text.
  std::vector<std::size_t> taskErrors;
  for (std::size_t i = 1; i < log.size(); ++i) {
    if (log[i - 1].msg == "Sending [[],{}]" && log[i].level == "ERROR") taskErrors.push_back(i);
  }
  ASSERT_EQ(taskErrors.size(), 2u);
  const std::size_t timedOut = taskErrors[1];
  EXPECT_EQ(log[timedOut].msg, "Timeout");
  EXPECT_GT(support::millisBetween(log[timedOut - 1], log[timedOut]), 4'000);
  EXPECT_LT(support::millisBetween(log[timedOut - 1], log[timedOut]), 9'000);
  EXPECT_EQ(rig.agent().stdoutText(), garbage + "\n");
  EXPECT_FALSE(log[taskErrors[0]].msg.empty());

  // The job reached the core twice (the first copy arrived, only its reply
  // was withheld) and was removed once, after the second.
  EXPECT_EQ(rig.core.requests(kHandOverSubject),
            (std::vector<std::string>{handOverPayload(finished), handOverPayload(finished)}));
  EXPECT_EQ(rig.jobs().removed(), std::vector<std::string>{"j-1"});
  EXPECT_TRUE(rig.jobs().removedEarly().empty());
  EXPECT_EQ(rig.jobs().uploads(), (std::map<std::string, int>{{"7", 1}}));
  EXPECT_EQ(rig.core.requests(kTaskSubject).size(), 3u);
  EXPECT_EQ(log.back().msg, "Closing NATS connection");
}

// A core that answers a task request after the agent stopped waiting has
// still handed the task out: the agent takes the reply while it waits for the
// next cycle, and uploads the recording at the next cycle without asking the
// core for another. A late refusal changes nothing.
TEST(FaultCore, TaskAnsweredAfterTheTimeOutIsTakenAndUploaded) {
  support::AgentRig rig(support::SttPeer::JobBook);
  const std::string file = rig.dir.write("42.mp3", "audio forty-two").string();
  // Far later than the time-out (5 s): any number of cycles may pass before
  // it lands, each refused at once.
  rig.core.queueReply(kTaskSubject, support::taskReply(42, file), 12s);
  rig.core.setReply(kTaskSubject, "[-8,null]");
  rig.core.setReply(kHandOverSubject, "[1,null]");
  rig.start();

  // The request times out; the task lands while the agent waits or works; the
  // cycle after it uploads the recording. While the job runs the agent asks
  // for no task, so the next request is the one whose refusal comes late.
  ASSERT_TRUE(rig.jobs().waitForUploads(1, 60s));
  rig.core.queueReply(kTaskSubject, "[-8,null]", 7s);
  rig.jobs().finishAll();
  ASSERT_TRUE(rig.agent().waitFor({.level = "DEBUG", .msg = "Late reply to a task request ignored"}, 30s));
  ASSERT_EQ(rig.stop(), 0);

  const auto log = rig.log();
  const std::size_t timedOut = support::findRecord(log, {"ERROR", "Timeout"});
  ASSERT_LT(timedOut, log.size());
  const std::size_t late = support::findRecord(log, {"INFO", "Task answered late; holding it"});
  ASSERT_LT(late, log.size());
  EXPECT_GT(late, timedOut);
  EXPECT_EQ(log[late].attr("id"), "42");
  EXPECT_EQ(log[late].attr("file"), file);
  const std::size_t nextCycle = support::findRecord(log, {"DEBUG", "Checking results"}, late);
  ASSERT_LT(nextCycle, log.size());

  // The next cycle uploads it, asking the core for nothing.
  const std::size_t retry = support::findRecord(log, {"INFO", "Uploading held task"}, nextCycle);
  ASSERT_LT(retry, log.size());
  EXPECT_EQ(log[retry].attr("id"), "42");
  EXPECT_EQ(support::countRecords(log, {"DEBUG", "Checking results"}, nextCycle + 1, retry), 0u);
  EXPECT_EQ(support::countRecords(log, {"DEBUG", "Sending [[],{}]"}, late, retry), 0u);
  EXPECT_EQ(rig.jobs().uploads(), (std::map<std::string, int>{{"42", 1}}));

  const std::size_t ignored = support::findRecord(log, {"DEBUG", "Late reply to a task request ignored"});
  ASSERT_LT(ignored, log.size());
  EXPECT_GT(ignored, retry);
  EXPECT_EQ(log[ignored].attr("reply"), "[-8,null]");
  EXPECT_EQ(support::countRecords(log, {"INFO", "Task answered late; holding it"}), 1u);
  EXPECT_EQ(support::countRecords(log, {"ERROR", "Timeout"}), 2u);
}

// A stop that comes while the core takes hand-overs and never answers is
// served after the hand-over under way: the jobs left stay at the service for
// the next start instead of holding the stop for ten seconds each.
TEST(FaultCore, AStopDuringSilentHandOversSendsNoFurtherOne) {
  support::AgentRig rig(support::SttPeer::JobBook);
  for (int i = 1; i <= 5; ++i) {
    rig.jobs().add({.id = "j-" + std::to_string(i),
                    .externalId = std::to_string(300 + i),
                    .status = 3,
                    .transcription = R"({"text":"words"})"});
  }
  rig.core.setReply(kHandOverSubject, std::nullopt);
  rig.core.setReply(kTaskSubject, "[-8,null]");
  auto& agent = rig.start();
  ASSERT_TRUE(rig.core.waitForRequests(kHandOverSubject, 1, 30s));
  agent.signal(SIGTERM);
  ASSERT_EQ(agent.waitExit(60s), 0);

  EXPECT_EQ(rig.core.requests(kHandOverSubject).size(), 1u);
  EXPECT_TRUE(rig.jobs().removed().empty()) << "nothing was handed over";
  const auto log = rig.log();
  EXPECT_EQ(support::countRecords(log, {"ERROR", "Could not request transcription"}), 1u);
  EXPECT_TRUE(support::containsInOrder(
      log, {{"ERROR", "Could not request transcription"}, {"INFO", "Stopping polling"}, {"INFO", "Done"}}));
}

}  // namespace
