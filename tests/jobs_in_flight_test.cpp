// Several jobs at the service at once, and jobs that never finish, under the
// real binary against a real broker, the fake core and a service with a book
// of jobs: how many starts each cycle makes, where they stop, and a stuck job
// let go without being lost.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "cmd/agent/core_rpc.h"
#include "tests/support/agent_log.h"
#include "tests/support/agent_rig.h"
#include "tests/support/core_texts.h"
#include "tests/support/stt_jobs.h"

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

class JobsInFlight : public ::testing::Test {
 protected:
  JobsInFlight() {
    rig.core.setReply(kHandOver, "[1,null]");
    rig.core.setReply(kTask, "[-8,null]");
  }

  std::string file(std::int64_t id) const { return (rig.dir.path() / (std::to_string(id) + ".mp3")).string(); }
  /// The core hands out `ids` in order, then has nothing left.
  void handOut(std::initializer_list<std::int64_t> ids) {
    for (const std::int64_t id : ids) rig.core.queueReply(kTask, support::taskReply(id, file(id)));
  }
  void writeRecording(std::int64_t id) { rig.dir.write(std::to_string(id) + ".mp3", fmt::format("audio {}", id)); }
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
    for (const auto& request : rig.stt.requestsTo("/transcribe")) ids.push_back(request.header("X-Id").value_or(""));
    return ids;
  }
  /// Waits until `count` cycles have begun: all before the last have ended.
  bool waitForCycles(std::size_t count) { return rig.agent().waitFor(kCycleStart, kWait, count); }
  std::size_t cyclesSoFar() { return support::countRecords(rig.log(), kCycleStart); }

  support::AgentRig rig{support::SttPeer::JobBook};
};

TEST_F(JobsInFlight, StartsUpToMaxJobsAndOneMoreWhenOneFinishes) {
  handOut({101, 102, 103, 104});
  for (const std::int64_t id : {101, 102, 103, 104}) writeRecording(id);
  rig.sttKeys = "  max_jobs: 3\n";
  rig.start();

  ASSERT_TRUE(waitForCycles(3));
  auto cycles = cyclesOf(rig.log());
  EXPECT_EQ(cycles[0], join({startOf(101), startOf(102), startOf(103)}));
  EXPECT_EQ(cycles[1], Records{}) << "three unfinished: no start";
  EXPECT_EQ(uploads(), (std::vector<std::string>{"101", "102", "103"}));

  rig.jobs().finish("101");
  ASSERT_TRUE(rig.jobs().waitForUploads(4, kWait));
  // The cycle that handed 101 over started one job; let the next one end too.
  ASSERT_TRUE(waitForCycles(cyclesSoFar() + 2));
  cycles = cyclesOf(rig.log());
  const auto handOver = std::ranges::find_if(
      cycles, [](const Records& c) { return !c.empty() && c[0].find("Handing") != std::string::npos; });
  ASSERT_NE(handOver, cycles.end());
  EXPECT_EQ(*handOver, join({handedOver(101), startOf(104)}));
  for (auto later = handOver + 1; later + 1 < cycles.end(); ++later) EXPECT_EQ(*later, Records{});
  EXPECT_EQ(uploads(), (std::vector<std::string>{"101", "102", "103", "104"}));
  EXPECT_EQ(rig.core.requests(kTask).size(), 4u);
  EXPECT_EQ(rig.stop(), 0);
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

TEST_F(JobsInFlight, AFailedUploadStopsTheStartsAndIsHeld) {
  handOut({301, 302, 303});
  writeRecording(301);
  writeRecording(303);  // 302's file is not there yet
  rig.sttKeys = "  max_jobs: 3\n";
  rig.start();

  ASSERT_TRUE(waitForCycles(3));
  const std::string missing = fmt::format("ERROR open {}: no such file or directory", file(302));
  auto cycles = cyclesOf(rig.log());
  EXPECT_EQ(cycles[0], join({startOf(301), kFetch, {missing}}));
  EXPECT_EQ(cycles[1], (Records{"INFO Retrying upload", missing}))
      << "the held task takes the start; the core is not asked";
  const auto log = rig.log();
  const auto retry = std::ranges::find_if(log, [](const LogRecord& r) { return r.msg == "Retrying upload"; });
  ASSERT_NE(retry, log.end());
  EXPECT_EQ(retry->attr("id"), "302");
  EXPECT_EQ(retry->attr("attempt"), "2");
  EXPECT_EQ(rig.core.requests(kTask).size(), 2u);

  writeRecording(302);
  ASSERT_TRUE(rig.jobs().waitForUploads(3, kWait));
  ASSERT_TRUE(waitForCycles(cyclesSoFar() + 2));
  cycles = cyclesOf(rig.log());
  const auto retried =
      std::ranges::find(cycles, Records{"INFO Retrying upload", uploaded(302), kFetch[0], kFetch[1], uploaded(303)});
  EXPECT_NE(retried, cycles.end()) << "the held task first, then one from the core";
  EXPECT_EQ(uploads(), (std::vector<std::string>{"301", "302", "303"}));
  EXPECT_EQ(rig.core.requests(kTask).size(), 3u);
  EXPECT_EQ(rig.stop(), 0);
}

TEST_F(JobsInFlight, AStuckJobIsReportedOnceLetGoAndStillHandedOver) {
  handOut({401, 402});
  writeRecording(401);
  writeRecording(402);
  rig.sttKeys = "  stuck_after: 1\n";
  auto& agent = rig.start();

  ASSERT_TRUE(agent.waitFor(kStuck, kWait));
  // The upload's own record, which comes after the service has booked it.
  ASSERT_TRUE(agent.waitFor({"DEBUG", uploaded(402).substr(6)}, kWait)) << "a task fetched although 401 is unfinished";
  auto log = rig.log();
  const auto warn = std::ranges::find_if(log, kStuck);
  EXPECT_EQ(warn->attr("id"), "job-401");
  EXPECT_EQ(warn->attr("external_id"), "401");
  EXPECT_GE(std::stoi(warn->attr("seconds").value_or("0")), 1);
  // The cycle that let 401 go went on to fetch and upload 402.
  const auto cycles = cyclesOf(log);
  EXPECT_NE(std::ranges::find(cycles, Records{kStuck.level + " " + kStuck.msg, kFetch[0], kFetch[1], uploaded(402)}),
            cycles.end());

  rig.jobs().finish("401");
  ASSERT_TRUE(rig.core.waitForRequests(kHandOver, 1, kWait));
  EXPECT_EQ(rig.core.requests(kHandOver)[0],
            support::handOverPayload(
                {.id = "job-401", .externalId = "401", .status = 3, .transcription = R"({"text":"words of 401"})"}));
  // 402 is judged stuck in its turn; by then 401 has been passed over at
  // every poll without a second report.
  ASSERT_TRUE(agent.waitFor(kStuck, kWait, 2));
  ASSERT_TRUE(waitForCycles(cyclesSoFar() + 1));
  log = rig.log();
  EXPECT_EQ(std::ranges::count_if(log, [](const LogRecord& r) { return kStuck(r) && r.attr("id") == "job-401"; }), 1);
  EXPECT_EQ(std::ranges::count_if(log, [](const LogRecord& r) { return kStuck(r) && r.attr("id") == "job-402"; }), 1);
  EXPECT_EQ(uploads(), (std::vector<std::string>{"401", "402"}));
  EXPECT_EQ(rig.stop(), 0);
}

}  // namespace
