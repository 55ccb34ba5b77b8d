// Several jobs at the service at once, and jobs that never finish, against a
// real broker, the fake core and a service with a book of jobs: how many
// starts each cycle makes, where they stop, and a stuck job let go without
// being lost. The cycles run in process, one after another on the test's
// clock; one scenario runs through the real binary, in real cycles.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cmd/agent/core_rpc.h"
#include "tests/support/agent_log.h"
#include "tests/support/agent_rig.h"
#include "tests/support/core_texts.h"
#include "tests/support/cycle_rig.h"
#include "tests/support/fake_core.h"
#include "tests/support/fake_stt.h"
#include "tests/support/recording_log.h"
#include "tests/support/stt_jobs.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using support::LogRecord;
using support::RecordMatch;
using Records = std::vector<std::string>;

const std::string kTask{agent::kTaskSubject};
const std::string kHandOver{agent::kHandOverSubject};
/// Long enough for several five-second cycles on a loaded machine.
constexpr auto kWait = 90s;
const RecordMatch kCycleStart{"DEBUG", "Checking results"};
const RecordMatch kStuck{"WARN", "Job unfinished for too long; no longer waiting for it"};
const Records& kFetch = support::kTaskRequestRecords;
const std::string kNoMore = "DEBUG VEK has no more recordings to transcribe";

Records join(std::initializer_list<Records> parts) { return support::joinRecords(parts); }

/// The records of each cycle after its "Checking results", as "LEVEL msg";
/// the poll body (a JSON array or null) is left out. The last cycle may be
/// still running.
std::vector<Records> cyclesOf(const std::vector<LogRecord>& log) {
  std::vector<Records> cycles;
  for (const LogRecord& record : log) {
    if (kCycleStart(record)) {
      cycles.emplace_back();
    } else if (!cycles.empty() && !(record.level == "DEBUG" && (record.msg.starts_with('[') || record.msg == "null"))) {
      cycles.back().push_back(record.level + " " + record.msg);
    }
  }
  return cycles;
}

/// What the scenarios say about their peers, wherever the agent runs: the
/// recordings in its folder, the tasks the core hands out, and the records
/// and uploads a start leaves.
class JobScene : public ::testing::Test {
 protected:
  virtual const support::TempDir& folder() const = 0;
  virtual const support::FakeStt& service() const = 0;
  virtual support::FakeCore& fakeCore() = 0;

  std::string file(std::int64_t id) const { return (folder().path() / (std::to_string(id) + ".mp3")).string(); }
  /// The core hands out `ids` in order, then has nothing left.
  void handOut(std::initializer_list<std::int64_t> ids) {
    for (const std::int64_t id : ids) fakeCore().queueReply(kTask, support::taskReply(id, file(id)));
  }
  void writeRecording(std::int64_t id) { folder().write(std::to_string(id) + ".mp3", fmt::format("audio {}", id)); }
  std::string uploaded(std::int64_t id) const {
    return fmt::format("DEBUG Transcription of file {} requested with id job-{}\n", file(id), id);
  }
  Records startOf(std::int64_t id) const { return join({kFetch, {uploaded(id)}}); }
  Records handedOver(std::int64_t id) const {
    return {"DEBUG Handing transcription over to core",
            fmt::format("DEBUG Transcription handed over, ordering transcription job-{} to be deleted", id),
            "INFO Transcription processed and handed over, clearing 1 transcriptions"};
  }
  /// The `X-Id`s of the uploads the service received, in order.
  std::vector<std::string> uploads() const {
    std::vector<std::string> ids;
    for (const auto& request : service().requestsTo("/transcribe")) ids.push_back(request.header("X-Id").value_or(""));
    return ids;
  }
};

/// The real binary among its peers, in real cycles of five seconds.
class JobsInFlight : public JobScene {
 protected:
  JobsInFlight() {
    rig.core.setReply(kHandOver, "[1,null]");
    rig.core.setReply(kTask, "[-8,null]");
  }

  const support::TempDir& folder() const override { return rig.dir; }
  const support::FakeStt& service() const override { return rig.stt; }
  support::FakeCore& fakeCore() override { return rig.core; }

  /// Waits until `count` cycles have begun: all before the last have ended.
  bool waitForCycles(std::size_t count) { return rig.agent().waitFor(kCycleStart, kWait, count); }

  support::AgentRig rig{support::SttPeer::JobBook};
};

/// The cycles run in process, each five seconds after the one before on the
/// test's clock, with what the agent keeps from cycle to cycle.
class JobsInFlightCycles : public JobScene, protected support::CycleRig {
 protected:
  JobsInFlightCycles() {
    jobs.setRemovalCheck(support::heldByCore([this] { return core.requests(kHandOver); }));
    core.setReply(kHandOver, "[1,null]");
    core.setReply(kTask, "[-8,null]");
  }
  void TearDown() override { EXPECT_EQ(support::malformedLines(log.records()), std::vector<std::string>{}); }

  const support::TempDir& folder() const override { return dir; }
  const support::FakeStt& service() const override { return stt; }
  support::FakeCore& fakeCore() override { return core; }

  /// The agent's loop with these keys of its stt_service section.
  support::CycleLoop& start(int maxJobs, std::chrono::seconds stuckAfter = 0s) {
    return loop.emplace(
        config::STTServiceConfig{
            .Host = stt.url(), .Username = "agent-01", .MaxJobs = maxJobs, .StuckAfter = stuckAfter},
        log.logger(), *link);
  }

  support::FakeStt stt;
  support::SttJobs jobs{stt};
  support::FakeCore core{broker.url()};
  support::RecordingLog log;
  std::optional<support::CycleLoop> loop;
};

TEST_F(JobsInFlightCycles, StartsUpToMaxJobsAndOneMoreWhenOneFinishes) {
  handOut({101, 102, 103, 104});
  for (const std::int64_t id : {101, 102, 103, 104}) writeRecording(id);
  auto& cycle = start(3);

  ASSERT_TRUE(cycle.runCycles(2));
  auto cycles = cyclesOf(log.records());
  EXPECT_EQ(cycles[0], join({startOf(101), startOf(102), startOf(103)}));
  EXPECT_EQ(cycles[1], Records{}) << "three unfinished: no start";
  EXPECT_EQ(uploads(), (std::vector<std::string>{"101", "102", "103"}));

  jobs.finish("101");
  // The cycle that hands 101 over starts one job; the next one none.
  ASSERT_TRUE(cycle.runCycles(2));
  cycles = cyclesOf(log.records());
  ASSERT_EQ(cycles.size(), 4u);
  EXPECT_EQ(cycles[2], join({handedOver(101), startOf(104)}));
  EXPECT_EQ(cycles[3], Records{});
  EXPECT_EQ(uploads(), (std::vector<std::string>{"101", "102", "103", "104"}));
  EXPECT_EQ(core.requests(kTask).size(), 4u);
}

TEST_F(JobsInFlightCycles, AFailedUploadStopsTheStartsAndIsHeld) {
  handOut({301, 302, 303});
  writeRecording(301);
  writeRecording(303);  // 302's file is not there yet
  auto& cycle = start(3);

  ASSERT_TRUE(cycle.runCycles(2));
  const std::string missing = fmt::format("ERROR open {}: no such file or directory", file(302));
  auto cycles = cyclesOf(log.records());
  EXPECT_EQ(cycles[0], join({startOf(301), kFetch, {missing}}));
  EXPECT_EQ(cycles[1], (Records{"INFO Retrying upload", missing}))
      << "the held task takes the start; the core is not asked";
  const auto records = log.records();
  const auto retry = std::ranges::find_if(records, [](const LogRecord& r) { return r.msg == "Retrying upload"; });
  ASSERT_NE(retry, records.end());
  EXPECT_EQ(retry->attr("id"), "302");
  EXPECT_EQ(retry->attr("attempt"), "2");
  EXPECT_EQ(core.requests(kTask).size(), 2u);

  writeRecording(302);
  ASSERT_TRUE(cycle.runCycles(2));
  cycles = cyclesOf(log.records());
  ASSERT_EQ(cycles.size(), 4u);
  EXPECT_EQ(cycles[2], (Records{"INFO Retrying upload", uploaded(302), kFetch[0], kFetch[1], uploaded(303)}))
      << "the held task first, then one from the core";
  EXPECT_EQ(cycles[3], Records{}) << "three unfinished: no start";
  EXPECT_EQ(uploads(), (std::vector<std::string>{"301", "302", "303"}));
  EXPECT_EQ(core.requests(kTask).size(), 3u);
}

TEST_F(JobsInFlightCycles, APendingStopSendsNoFurtherHandOverAndMakesOneStart) {
  handOut({401, 402, 403, 404, 405});
  for (const std::int64_t id : {401, 402, 403, 404, 405}) writeRecording(id);
  auto& cycle = start(3);
  ASSERT_TRUE(cycle.runCycle());
  ASSERT_EQ(uploads(), (std::vector<std::string>{"401", "402", "403"}));
  jobs.finishAll();

  // The stop comes while the first hand-over waits for the core.
  cycle.stopPending = [this] { return !core.requests(kHandOver).empty(); };
  ASSERT_TRUE(cycle.runCycle());
  EXPECT_EQ(core.requests(kHandOver).size(), 1u) << "no hand-over after the stop";
  const auto removals = stt.requestsTo("/remove");
  ASSERT_EQ(removals.size(), 1u) << "the job handed over is still removed";
  EXPECT_EQ(removals[0].body, R"({"ids":["job-401"]})");
  EXPECT_EQ(uploads(), (std::vector<std::string>{"401", "402", "403", "404"})) << "one start, not two";
  EXPECT_EQ(core.requests(kTask).size(), 4u);

  // What was left is handed over by the next cycle that runs.
  cycle.stopPending = {};
  ASSERT_TRUE(cycle.runCycle());
  EXPECT_EQ(core.requests(kHandOver).size(), 3u);
}

TEST_F(JobsInFlightCycles, ACoreThatNeverAnswersMakesTheAgentNotReadyUntilItAnswers) {
  core.unsubscribe(kTask);
  core.unsubscribe(kHandOver);
  auto& cycle = start(1);
  cycle.counts.brokerConnected.set(1);
  const auto ready = [&cycle] {
    return metrics::checkHealth(cycle.counts, cycle.now().steady - agent::kPollPeriod).ok;
  };
  ASSERT_TRUE(cycle.runCycles(2));
  EXPECT_TRUE(ready()) << "two task requests without responders";
  ASSERT_TRUE(cycle.runCycle());
  EXPECT_FALSE(ready()) << "three";
  EXPECT_EQ(metrics::checkHealth(cycle.counts, cycle.now().steady - agent::kPollPeriod).text,
            "core did not answer the last 3 calls");
  // A -8 is an answer.
  core.setReply(kTask, "[-8,null]");
  ASSERT_TRUE(cycle.runCycle());
  EXPECT_TRUE(ready());
}

TEST_F(JobsInFlightCycles, AStuckJobIsReportedOnceLetGoAndStillHandedOver) {
  handOut({401, 402});
  writeRecording(401);
  writeRecording(402);
  auto& cycle = start(1, 1s);

  // 401 goes up; the next poll first sees it unfinished, and the one after
  // that, five seconds later, judges it stuck, and 402 goes up.
  ASSERT_TRUE(cycle.runCycles(3));
  auto records = log.records();
  const auto warn = std::ranges::find_if(records, kStuck);
  ASSERT_NE(warn, records.end());
  EXPECT_EQ(warn->attr("id"), "job-401");
  EXPECT_EQ(warn->attr("external_id"), "401");
  EXPECT_EQ(warn->attr("seconds"), "5") << "one period of the loop's clock";
  // The cycle that let 401 go went on to fetch and upload 402.
  const auto cycles = cyclesOf(records);
  ASSERT_EQ(cycles.size(), 3u);
  EXPECT_EQ(cycles[1], Records{}) << "401 unfinished and not yet stuck: no start";
  EXPECT_EQ(cycles[2], (Records{kStuck.level + " " + kStuck.msg, kFetch[0], kFetch[1], uploaded(402)}));

  jobs.finish("401");
  ASSERT_TRUE(cycle.runCycle());
  ASSERT_EQ(core.requests(kHandOver).size(), 1u);
  EXPECT_EQ(core.requests(kHandOver)[0],
            support::handOverPayload(
                {.id = "job-401", .externalId = "401", .status = 3, .transcription = R"({"text":"words of 401"})"}));
  // 402 is judged stuck in its turn; 401, passed over at every poll, is not
  // reported again, nor is 402 at the cycle after.
  ASSERT_TRUE(cycle.runCycles(2));
  ASSERT_EQ(support::countRecords(log.records(), {kStuck.level, kStuck.msg, {{"id", "job-402"}}}), 1u);
  ASSERT_TRUE(cycle.runCycle());
  records = log.records();
  EXPECT_EQ(std::ranges::count_if(records, [](const LogRecord& r) { return kStuck(r) && r.attr("id") == "job-401"; }),
            1);
  EXPECT_EQ(std::ranges::count_if(records, [](const LogRecord& r) { return kStuck(r) && r.attr("id") == "job-402"; }),
            1);
  EXPECT_EQ(uploads(), (std::vector<std::string>{"401", "402"}));
}

TEST_F(JobsInFlight, StartsStopAtTheFirstTaskRequestWithoutATask) {
  handOut({201});
  writeRecording(201);
  rig.sttKeys = "  max_jobs: 3\n";
  rig.start();

  ASSERT_TRUE(waitForCycles(3));
  const auto cycles = cyclesOf(rig.log());
  EXPECT_EQ(cycles[0], join({startOf(201), kFetch, {kNoMore}}));
  EXPECT_EQ(cycles[1], join({kFetch, {kNoMore}})) << "one unfinished of three: one task request";
  EXPECT_EQ(uploads(), std::vector<std::string>{"201"});
  EXPECT_EQ(rig.stop(), 0);
}

TEST_F(JobsInFlight, StuckAfterLetsAJobThatNeverFinishesGo) {
  // A job of the agent's user is in progress when it starts, and stays so.
  rig.jobs().add({.id = "job-300", .externalId = "300"});
  handOut({301});
  writeRecording(301);
  rig.sttKeys = "  stuck_after: 1\n";
  rig.start();

  ASSERT_TRUE(rig.agent().waitFor({"DEBUG", uploaded(301).substr(6)}, kWait));
  const auto cycles = cyclesOf(rig.log());
  ASSERT_GE(cycles.size(), 2u);
  EXPECT_EQ(cycles[0], Records{}) << "first seen unfinished: no start";
  EXPECT_EQ(cycles[1], (Records{kStuck.level + " " + kStuck.msg, kFetch[0], kFetch[1], uploaded(301)}));
  EXPECT_EQ(uploads(), std::vector<std::string>{"301"});
  EXPECT_EQ(rig.stop(), 0);
}

}  // namespace
