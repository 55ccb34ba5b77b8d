// An STT service that answers 429 or 503 is busy: it is waited for, not given
// up on. A busy upload counts no attempt; until its Retry-After has passed
// the agent neither uploads nor asks the core for work it could not place,
// while polls and hand-overs go on. A busy poll with a Retry-After skips the
// polls until then. The scenarios run their cycles in process on the test's
// clock; one runs through the real binary, in real cycles of five seconds.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <utility>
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

namespace {

using namespace std::chrono_literals;
using support::LogRecord;

const std::string kTask{agent::kTaskSubject};
const std::string kHandOver{agent::kHandOverSubject};
const support::RecordMatch kBusyWarning{"WARN", "STT service busy; waiting"};
const support::RecordMatch kAcceptsAgain{"INFO", "STT service accepts uploads again"};
const support::RecordMatch kPollSkipped{"DEBUG", "STT service asked to wait; poll skipped"};
const support::RecordMatch kGivingUp{"ERROR", "Giving up upload; re-queue the recording at the core"};

/// A busy reply, with a Retry-After when `retryAfter` is not empty.
support::SttReply busyReply(int status, const std::string& retryAfter = {}) {
  support::SttReply reply{.status = status, .body = "busy", .contentType = "text/plain", .cutAfter = std::nullopt};
  if (!retryAfter.empty()) reply.headers.emplace_back("Retry-After", retryAfter);
  return reply;
}

/// `at` as an HTTP date (IMF-fixdate), to the second.
std::string httpDate(std::chrono::system_clock::time_point at) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(at);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[64];
  const std::size_t n = std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &utc);
  return std::string(text, n);
}

/// What one cycle did, as the peers saw it.
struct CycleDid {
  /// The start of the cycle, in seconds from the first one's.
  int at;
  /// "P" when it polled, "T" when it asked the core for a task, "U" when it
  /// uploaded, in that order; "" for a cycle that skipped its poll.
  std::string did;
  /// The busy gauge as the cycle ended.
  double busy;
};

/// One run against a service that answers busy.
struct Scenario {
  const char* name;
  /// The service's faults, set before the first cycle.
  std::function<void(support::SttJobs& jobs)> arrange;
  std::vector<CycleDid> cycles;
  /// The `retry_after` of the one WARN "STT service busy; waiting", as a
  /// range; nothing when no such record is expected.
  std::optional<std::pair<std::int64_t, std::int64_t>> warned = std::nullopt;
  /// INFO "STT service accepts uploads again" records.
  std::size_t acceptedAgain = 0;
  /// INFO "Retrying upload" records: uploads after one that counted.
  std::size_t retries = 0;
  /// The ERROR "Invalid response from poll" records, as "code=N" each.
  std::vector<std::string> invalidPolls = {};
};

/// Task 42 handed out first, then nothing (-8); the service finishes every
/// job at the poll after its upload, and the core takes every hand-over.
class BusyCycles : public ::testing::TestWithParam<Scenario>, protected support::CycleRig {
 protected:
  BusyCycles() {
    audio = dir.write("42.mp3", "ID3 forty-two").string();
    jobs.setObserver([this](const support::RecordedRequest& request) {
      if (request.path == "/poll_all") jobs.finishAll();
    });
    core.queueReply(kTask, support::taskReply(42, audio));
    core.setReply(kTask, "[-8,null]");
    core.setReply(kHandOver, "[1,null]");
  }

  support::FakeStt stt;
  support::SttJobs jobs{stt};
  support::FakeCore core{broker.url()};
  support::RecordingLog log;
  support::CycleLoop loop{{stt.url(), "agent-01"}, log.logger(), *link};
  std::string audio;
};

void PrintTo(const Scenario& scenario, std::ostream* out) { *out << scenario.name; }

TEST_P(BusyCycles, TheServiceIsWaitedFor) {
  const Scenario& scenario = GetParam();
  scenario.arrange(jobs);
  const auto first = loop.now().steady;

  for (const CycleDid& expected : scenario.cycles) {
    SCOPED_TRACE("cycle at " + std::to_string(expected.at) + " s");
    loop.advance(std::chrono::duration_cast<std::chrono::seconds>(first + std::chrono::seconds(expected.at) -
                                                                  loop.now().steady));
    const std::size_t polls = stt.requestsTo("/poll_all").size();
    const std::size_t tasks = core.requests(kTask).size();
    const std::size_t uploads = stt.requestsTo("/transcribe").size();
    const std::size_t from = log.records().size();
    ASSERT_TRUE(loop.runCycle());

    std::string did;
    if (stt.requestsTo("/poll_all").size() > polls) did += "P";
    if (core.requests(kTask).size() > tasks) did += "T";
    if (stt.requestsTo("/transcribe").size() > uploads) did += "U";
    EXPECT_EQ(did, expected.did);
    EXPECT_EQ(loop.counts.sttBusy.value(), expected.busy);
    // A skipped poll is the cycle's only deed.
    std::vector<std::string> messages;
    const auto cycleLog = log.records();
    for (std::size_t i = from; i < cycleLog.size(); ++i) messages.push_back(cycleLog[i].msg);
    if (expected.did.empty()) {
      EXPECT_EQ(messages, (std::vector<std::string>{"Checking results", kPollSkipped.msg}));
    } else {
      EXPECT_EQ(std::ranges::count(messages, kPollSkipped.msg), 0);
    }
  }

  const auto records = log.records();
  EXPECT_EQ(support::countRecords(records, kGivingUp), 0u);
  // A busy answer is no failed attempt: the task goes up as never tried.
  EXPECT_EQ(support::countRecords(records, {"INFO", "Retrying upload"}), scenario.retries);
  EXPECT_EQ(support::countRecords(records, kBusyWarning), scenario.warned ? 1u : 0u);
  if (scenario.warned) {
    const std::size_t found = support::findRecord(records, kBusyWarning);
    ASSERT_LT(found, records.size());
    const LogRecord& warning = records[found];
    const std::int64_t retryAfter = std::stoll(warning.attr("retry_after").value_or("-1"));
    EXPECT_GE(retryAfter, scenario.warned->first) << warning.line;
    EXPECT_LE(retryAfter, scenario.warned->second) << warning.line;
  }
  EXPECT_EQ(support::countRecords(records, kAcceptsAgain), scenario.acceptedAgain);
  std::vector<std::string> invalidPolls;
  for (const LogRecord& record : records) {
    if (record.msg == "Invalid response from poll") invalidPolls.push_back("code=" + record.attr("code").value_or(""));
  }
  EXPECT_EQ(invalidPolls, scenario.invalidPolls);
  // Every task request is in the log, and the core was asked for no other.
  EXPECT_EQ(core.requests(kTask).size(), support::countRecords(records, {"DEBUG", "Sending [[],{}]"}));
  EXPECT_EQ(support::malformedLines(records), std::vector<std::string>{});
}

/// Uploads: the first fetches task 42 and uploads it ("PTU"); once it is up,
/// the next cycle hands it over and asks the core again ("PT", -8).
const Scenario kScenarios[] = {
    {.name = "Upload429WithRetryAfter20HoldsUploadsAndTaskRequestsFor20s",
     .arrange = [](support::SttJobs& jobs) { jobs.queueFault("/transcribe", busyReply(429, "20")); },
     .cycles = {{0, "PTU", 1}, {5, "P", 1}, {10, "P", 1}, {15, "P", 1}, {20, "PU", 0}, {25, "PT", 0}},
     .warned = std::pair{20, 20},
     .acceptedAgain = 1},
    {.name = "Upload503WithoutRetryAfterWaitsOneCycle",
     .arrange = [](support::SttJobs& jobs) { jobs.queueFault("/transcribe", busyReply(503)); },
     .cycles = {{0, "PTU", 1}, {5, "PU", 0}, {10, "PT", 0}},
     .warned = std::pair{0, 0},
     .acceptedAgain = 1},
    {.name = "UnreadableRetryAfterWaitsOneCycle",
     .arrange = [](support::SttJobs& jobs) { jobs.queueFault("/transcribe", busyReply(429, "soon")); },
     .cycles = {{0, "PTU", 1}, {5, "PU", 0}, {10, "PT", 0}},
     .warned = std::pair{0, 0},
     .acceptedAgain = 1},
    {.name = "TenBusyAnswersInARowDoNotGiveTheTaskUp",
     .arrange =
         [](support::SttJobs& jobs) {
           for (int i = 0; i < 11; ++i) jobs.queueFault("/transcribe", busyReply(i % 2 == 0 ? 429 : 503));
         },
     .cycles = {{0, "PTU", 1},
                {5, "PU", 1},
                {10, "PU", 1},
                {15, "PU", 1},
                {20, "PU", 1},
                {25, "PU", 1},
                {30, "PU", 1},
                {35, "PU", 1},
                {40, "PU", 1},
                {45, "PU", 1},
                {50, "PU", 1},
                {55, "PU", 0},
                {60, "PT", 0}},
     .warned = std::pair{0, 0},
     .acceptedAgain = 1},
    {.name = "ASecondBusyAnswerMovesTheWaitWithoutASecondWarning",
     .arrange =
         [](support::SttJobs& jobs) {
           jobs.queueFault("/transcribe", busyReply(429, "7"));
           jobs.queueFault("/transcribe", busyReply(503, "12"));
         },
     .cycles = {{0, "PTU", 1}, {5, "P", 1}, {10, "PU", 1}, {15, "P", 1}, {20, "P", 1}, {25, "PU", 0}, {30, "PT", 0}},
     .warned = std::pair{7, 7},
     .acceptedAgain = 1},
    {.name = "AHugeRetryAfterIsCutToAnHour",
     .arrange = [](support::SttJobs& jobs) { jobs.queueFault("/transcribe", busyReply(429, "86400")); },
     .cycles = {{0, "PTU", 1}, {5, "P", 1}, {3595, "P", 1}, {3600, "PU", 0}},
     .warned = std::pair{3600, 3600},
     .acceptedAgain = 1},
    {.name = "ARetryAfterAsAnHttpDateIsCountedFromTheHostsClock",
     // Three minutes ahead when the fault is queued: the reply comes a moment
     // later, so the wait is a little less (this allows ten seconds).
     .arrange =
         [](support::SttJobs& jobs) {
           jobs.queueFault("/transcribe", busyReply(503, httpDate(std::chrono::system_clock::now() + 180s)));
         },
     .cycles = {{0, "PTU", 1}, {5, "P", 1}, {165, "P", 1}, {180, "PU", 0}},
     .warned = std::pair{170, 180},
     .acceptedAgain = 1},
    {.name = "APastHttpDateWaitsOneCycle",
     .arrange =
         [](support::SttJobs& jobs) {
           jobs.queueFault("/transcribe", busyReply(503, httpDate(std::chrono::system_clock::now() - 3600s)));
         },
     .cycles = {{0, "PTU", 1}, {5, "PU", 0}},
     .warned = std::pair{0, 0},
     .acceptedAgain = 1},
    {.name = "Upload500StillCountsAnAttemptAndHoldsNothingBack",
     .arrange =
         [](support::SttJobs& jobs) {
           jobs.queueFault("/transcribe", {.status = 500, .body = "down", .contentType = "text/plain"});
         },
     .cycles = {{0, "PTU", 0}, {5, "PU", 0}, {10, "PT", 0}},
     .retries = 1},

    // Polls: the first cycle's poll is answered busy, and nothing is held.
    {.name = "Poll429WithRetryAfterSkipsPollsUntilThen",
     .arrange = [](support::SttJobs& jobs) { jobs.queueFault("/poll_all", busyReply(429, "12")); },
     .cycles = {{0, "P", 1}, {5, "", 1}, {10, "", 1}, {15, "PTU", 0}, {20, "PT", 0}},
     .invalidPolls = {"code=429"}},
    {.name = "Poll503WithoutRetryAfterPollsAtTheNextCycle",
     .arrange = [](support::SttJobs& jobs) { jobs.queueFault("/poll_all", busyReply(503)); },
     .cycles = {{0, "P", 0}, {5, "PTU", 0}},
     .invalidPolls = {"code=503"}},
    {.name = "APollsWaitBeyondFiveMinutesIsCut",
     .arrange = [](support::SttJobs& jobs) { jobs.queueFault("/poll_all", busyReply(503, "3600")); },
     .cycles = {{0, "P", 1}, {295, "", 1}, {300, "PTU", 0}},
     .invalidPolls = {"code=503"}},
};

const auto kName = [](const ::testing::TestParamInfo<Scenario>& info) { return std::string(info.param.name); };

INSTANTIATE_TEST_SUITE_P(Scenarios, BusyCycles, ::testing::ValuesIn(kScenarios), kName);

/// The last record at or before `before` that `match` accepts.
std::size_t lastRecordBefore(const std::vector<LogRecord>& log, const support::RecordMatch& match, std::size_t before) {
  std::size_t found = log.size();
  for (std::size_t i = support::findRecord(log, match); i < before; i = support::findRecord(log, match, i + 1)) {
    found = i;
  }
  return found;
}

/// Through the binary, in its real cycles of five seconds: a 429 asking for
/// 14 s holds the uploads and the task requests over the two cycles that
/// follow, whose polls still go out; the third uploads the task again.
TEST(FaultSttBusy, TheBinaryWaitsOutABusyServiceAcrossCycles) {
  support::AgentRig rig(support::SttPeer::JobBook);
  const std::string audio = rig.dir.write("42.mp3", "ID3 forty-two").string();
  support::SttJobs& jobs = rig.jobs();
  jobs.setObserver([&jobs](const support::RecordedRequest& request) {
    if (request.path == "/poll_all") jobs.finishAll();
  });
  jobs.queueFault("/transcribe", busyReply(429, "14"));
  rig.core.queueReply(kTask, support::taskReply(42, audio));
  rig.core.setReply(kTask, "[-8,null]");
  rig.core.setReply(kHandOver, "[1,null]");
  support::AgentProcess& agent = rig.start();
  ASSERT_TRUE(agent.waitFor({"DEBUG", "VEK has no more recordings to transcribe"}, 90s));
  EXPECT_EQ(rig.stop(), 0);

  const auto log = agent.log();
  const std::size_t warned = support::findRecord(log, kBusyWarning);
  const std::size_t accepted = support::findRecord(log, kAcceptsAgain);
  ASSERT_LT(accepted, log.size());
  ASSERT_LT(warned, accepted);
  EXPECT_EQ(log[warned].attr("retry_after"), "14");
  EXPECT_EQ(support::countRecords(log, kBusyWarning), 1u);
  EXPECT_EQ(support::countRecords(log, kAcceptsAgain), 1u);
  EXPECT_EQ(support::countRecords(log, kGivingUp), 0u);

  // From the busy cycle to the one that uploads again: each cycle between
  // polled, and none asked the core or uploaded.
  const support::RecordMatch checking{"DEBUG", "Checking results"};
  const std::size_t busyCycle = lastRecordBefore(log, checking, warned);
  const std::size_t uploadCycle = lastRecordBefore(log, checking, accepted);
  // 14 s spans the two cycles after the busy one, unless a tick comes 4 s late.
  EXPECT_GE(support::countRecords(log, checking, warned, uploadCycle), 2u);
  EXPECT_EQ(support::countRecords(log, {"DEBUG", "Sending [[],{}]"}, warned, uploadCycle), 0u);
  EXPECT_EQ(support::countRecords(log, kPollSkipped), 0u);
  // The task goes up again as never tried.
  EXPECT_EQ(support::countRecords(log, {"INFO", "Uploading held task"}, warned), 1u);
  EXPECT_EQ(support::countRecords(log, {"INFO", "Retrying upload"}), 0u);
  // Each cycle's first record comes just after its start is read: the wait
  // is counted from the busy cycle's start.
  EXPECT_GE(support::millisBetween(log[busyCycle], log[uploadCycle]), 13'000);

  const auto uploads = rig.stt.requestsTo("/transcribe");
  ASSERT_EQ(uploads.size(), 2u);
  EXPECT_EQ(uploads[1].header("X-Id"), "42");
  EXPECT_EQ(rig.core.requests(kHandOver).size(), 1u);
  EXPECT_EQ(rig.core.requests(kTask).size(), support::countRecords(log, {"DEBUG", "Sending [[],{}]"}));
}

}  // namespace
