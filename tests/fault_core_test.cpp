// The core misbehaving under a running agent: not answering at all, then
// answering garbage. Each failure costs only its own step; the finished job
// stays with the STT service until the core has taken it.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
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
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using support::SttJob;

const std::string kTask{agent::kTaskSubject};
const std::string kHandOver{agent::kHandOverSubject};

TEST(FaultCore, SilenceAndGarbageFromTheCoreCostOnlyTheirStep) {
  support::NatsServer broker;
  support::FakeCore core(broker.url());
  support::FakeStt stt;
  support::SttJobs jobs(stt);
  support::TempDir dir;
  jobs.setRemovalCheck(support::heldByCore([&] { return core.requests(kHandOver); }));
  const SttJob finished{.id = "j-1", .externalId = "201", .status = 3, .transcription = R"({"text":"words"})"};
  jobs.add(finished);

  // Not JSON, and not valid UTF-8 either.
  const std::string garbage = "<html>502 Bad Gateway</html> \xff\xfe";
  core.queueReply(kHandOver, std::nullopt);
  core.setReply(kHandOver, "this is no reply at all");  // any reply is a success
  core.queueReply(kTask, garbage);
  core.queueReply(kTask, std::nullopt);
  core.queueReply(kTask, support::taskReply(7, dir.write("7.mp3", "audio seven").string()));
  core.setReply(kTask, "[-8,null]");
  dir.write("config.yml", support::agentConfig("127.0.0.1", broker.port(), stt.url()));
  support::AgentProcess agent({}, dir.path());
  support::LogOnFailure logOnFailure(agent);

  // Cycle 1: the hand-over times out (10 s); the task reply is garbage.
  // Cycle 2: the hand-over is answered with nonsense, which is success; the
  // task request times out (5 s). Cycle 3: a task, uploaded.
  ASSERT_TRUE(stt.waitForRequests("/transcribe", 1, 45s));
  agent.signal(SIGTERM);
  ASSERT_EQ(agent.waitExit(15s), 0);

  auto log = support::parseLog(agent.stderrLines());
  for (const auto& record : log) EXPECT_TRUE(support::isWellFormedLogLine(record.line)) << record.line;
  const std::size_t handing = support::findRecord(log, "Handing transcription over to core");
  const std::size_t handOverFailed = support::findRecord(log, "Could not request transcription", handing);
  ASSERT_LT(handOverFailed, log.size());
  EXPECT_EQ(log[handOverFailed].level, "ERROR");
  EXPECT_GT(support::millisBetween(log[handing], log[handOverFailed]), 9'000);
  EXPECT_LT(support::millisBetween(log[handing], log[handOverFailed]), 14'000);

  // Nothing was removed in the cycle whose hand-over failed; the next cycle
  // handed the job over again and removed it.
  const std::size_t cleared =
      support::findRecord(log, "Transcription processed and handed over, clearing 1 transcriptions");
  EXPECT_GT(cleared, handOverFailed);
  EXPECT_LT(cleared, log.size());
  EXPECT_EQ(support::countRecords(log, "INFO", "Transcription processed and handed over, clearing 1 transcriptions"),
            1u);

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
  EXPECT_EQ(agent.stdoutText(), garbage + "\n");
  EXPECT_FALSE(log[taskErrors[0]].msg.empty());

  // The job reached the core twice (the first copy arrived, only its reply
  // was withheld) and was removed once, after the second.
  EXPECT_EQ(core.requests(kHandOver), (std::vector<std::string>{handOverPayload(finished), handOverPayload(finished)}));
  EXPECT_EQ(jobs.removed(), std::vector<std::string>{"j-1"});
  EXPECT_TRUE(jobs.removedEarly().empty());
  EXPECT_EQ(jobs.uploads(), (std::map<std::string, int>{{"7", 1}}));
  EXPECT_EQ(core.requests(kTask).size(), 3u);
  const auto msgs = support::messagesOf(log);
  EXPECT_EQ(msgs.back(), "Closing NATS connection");
}

}  // namespace
