// The held tasks: their verdicts, the queue, and the poll cycle deciding with tasks held,
// in-process against a real broker, the fake core and the fake STT service.
#include "cmd/agent/held_tasks.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cmd/agent/core_rpc.h"
#include "cmd/agent/poll_cycle.h"
#include "tests/support/agent_log.h"
#include "tests/support/curl_global.h"
#include "tests/support/cycle_rig.h"
#include "tests/support/fake_core.h"
#include "tests/support/fake_stt.h"
#include "tests/support/nats_server.h"
#include "tests/support/recording_log.h"
#include "tests/support/stt_jobs.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::string_literals;
using agent::HeldTask;
using agent::HeldTasks;
using agent::TranscriptionTask;
using agent::UploadVerdict;

const std::string kTask{agent::kTaskSubject};
const std::string kHandOver{agent::kHandOverSubject};

TEST(HeldTasks, VerdictOnAFailedUpload) {
  const TranscriptionTask task{.Id = 42, .Filename = "/recordings/42.mp3"};
  constexpr auto failed = agent::STTErrorKind::Failed;
  constexpr auto refused = agent::STTErrorKind::Refused;
  constexpr auto rejected = agent::STTErrorKind::Rejected;
  struct Case {
    const char* name;
    TranscriptionTask task;
    int attempts;
    agent::STTErrorKind kind;
    UploadVerdict verdict;
  } cases[] = {
      {"no status (connection refused, file missing)", task, 1, failed, UploadVerdict::Retry},
      {"refused for now (a 5xx other than 503, 408)", task, 3, refused, UploadVerdict::Retry},
      {"rejected for good (a 4xx)", task, 1, rejected, UploadVerdict::GiveUp},
      {"the ninth failure", task, 9, refused, UploadVerdict::Retry},
      {"the tenth failure", task, 10, refused, UploadVerdict::GiveUp},
      {"the tenth failure without status", task, 10, failed, UploadVerdict::GiveUp},
      {"an empty file name", {.Id = 42, .Filename = ""}, 1, failed, UploadVerdict::GiveUp},
      {"a file name holding a NUL",
       {.Id = 42, .Filename = "/recordings/42.mp3\0.wav"s},
       1,
       failed,
       UploadVerdict::GiveUp},
      {"a file name ending in a NUL",
       {.Id = 42, .Filename = "/recordings/42.mp3\0"s},
       1,
       refused,
       UploadVerdict::GiveUp},
      {"a name as long as a path may be",
       {.Id = 42, .Filename = "/" + std::string(4094, 'a')},
       1,
       failed,
       UploadVerdict::Retry},
      {"a name longer than any path",
       {.Id = 42, .Filename = "/" + std::string(4095, 'a')},
       1,
       failed,
       UploadVerdict::GiveUp},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(agent::judgeFailedUpload(c.task, c.attempts, c.kind), c.verdict);
  }
}

TEST(HeldTasks, CountsAttemptsAndLetsGoAfterTheTenth) {
  HeldTasks held;
  EXPECT_EQ(held.front(), nullptr);
  EXPECT_EQ(held.nextAttempt(), 1);
  ASSERT_TRUE(held.add({.Id = 7, .Filename = "/r/7.mp3"}));
  EXPECT_EQ(held.nextAttempt(), 1);
  for (int attempt = 1; attempt <= 9; ++attempt) {
    SCOPED_TRACE(attempt);
    EXPECT_EQ(held.recordFailure(agent::STTErrorKind::Refused), UploadVerdict::Retry);
    ASSERT_NE(held.front(), nullptr);
    EXPECT_EQ(held.front()->task.Id, 7);
    EXPECT_EQ(held.front()->task.Filename, "/r/7.mp3");
    EXPECT_EQ(held.nextAttempt(), attempt + 1);
  }
  EXPECT_EQ(held.recordFailure(agent::STTErrorKind::Failed), UploadVerdict::GiveUp);
  EXPECT_EQ(held.front(), nullptr);
  EXPECT_EQ(held.nextAttempt(), 1);
}

TEST(HeldTasks, EachTaskKeepsItsOwnCount) {
  HeldTasks held;
  ASSERT_TRUE(held.add({.Id = 1, .Filename = "/r/1.mp3"}, 2));
  ASSERT_TRUE(held.add({.Id = 2, .Filename = "/r/2.mp3"}));
  EXPECT_EQ(held.nextAttempt(), 3);
  EXPECT_EQ(held.recordFailure(agent::STTErrorKind::Refused), UploadVerdict::Retry);
  EXPECT_EQ(held.nextAttempt(), 4);
  held.releaseFront();
  ASSERT_NE(held.front(), nullptr);
  EXPECT_EQ(held.front()->task.Id, 2);
  EXPECT_EQ(held.nextAttempt(), 1);
  held.releaseFront();
  EXPECT_EQ(held.front(), nullptr);
  EXPECT_EQ(held.nextAttempt(), 1);
}

TEST(HeldTasks, ATaskTakenOverWithNineFailuresHasOneAttemptLeft) {
  HeldTasks held;
  ASSERT_TRUE(held.add({.Id = 1, .Filename = "/r/1.mp3"}, 9));
  EXPECT_EQ(held.nextAttempt(), 10);
  EXPECT_EQ(held.recordFailure(agent::STTErrorKind::Refused), UploadVerdict::GiveUp);
  EXPECT_TRUE(held.empty());
}

TEST(HeldTasks, HopelessTaskIsNeverKept) {
  HeldTasks held;
  ASSERT_TRUE(held.add({.Id = 1, .Filename = "/r/1.mp3"}));
  EXPECT_EQ(held.recordFailure(agent::STTErrorKind::Rejected), UploadVerdict::GiveUp);
  EXPECT_TRUE(held.empty());
  ASSERT_TRUE(held.add({.Id = 1, .Filename = ""}));
  EXPECT_EQ(held.recordFailure(agent::STTErrorKind::Failed), UploadVerdict::GiveUp);
  EXPECT_TRUE(held.empty());
}

TEST(HeldTasks, FirstInFirstOutAndBounded) {
  HeldTasks held(3);
  for (std::int64_t id = 1; id <= 3; ++id) ASSERT_TRUE(held.add({.Id = id, .Filename = "/r/a.mp3"}));
  EXPECT_FALSE(held.add({.Id = 4, .Filename = "/r/a.mp3"}));
  ASSERT_EQ(held.size(), 3u);
  // A failure keeps the first task first: one upload at a time, in order.
  EXPECT_EQ(held.recordFailure(agent::STTErrorKind::Refused), UploadVerdict::Retry);
  std::vector<std::int64_t> ids;
  for (const HeldTask& t : held.tasks()) ids.push_back(t.task.Id);
  EXPECT_EQ(ids, (std::vector<std::int64_t>{1, 2, 3}));
  held.releaseFront();
  EXPECT_TRUE(held.add({.Id = 5, .Filename = "/r/a.mp3"}));
  ids.clear();
  for (const HeldTask& t : held.tasks()) ids.push_back(t.task.Id);
  EXPECT_EQ(ids, (std::vector<std::int64_t>{2, 3, 5}));
}

TEST(HeldTasks, BoundedByTheBytesOfTheirFileNamesToo) {
  HeldTasks held;
  const std::string quarter(agent::kHeldTasksBytes / 4, 'a');
  for (std::int64_t id = 1; id <= 4; ++id) ASSERT_TRUE(held.add({.Id = id, .Filename = quarter})) << id;
  EXPECT_FALSE(held.add({.Id = 5, .Filename = "b"})) << "full by its names' bytes, not its count";
  held.releaseFront();
  EXPECT_TRUE(held.add({.Id = 5, .Filename = "b"})) << "the bytes of a task let go are free again";
  EXPECT_FALSE(held.add({.Id = 6, .Filename = quarter}));
  EXPECT_EQ(held.size(), 4u);
}

TEST(HeldTasks, EveryChangeIsReportedAndNothingElse) {
  HeldTasks held(2);
  std::vector<std::vector<HeldTask>> seen;
  held.onChange([&seen](const HeldTasks& tasks) { seen.emplace_back(tasks.tasks().begin(), tasks.tasks().end()); });
  const TranscriptionTask a{.Id = 1, .Filename = "/r/1.mp3"};
  const TranscriptionTask b{.Id = 2, .Filename = "/r/2.mp3"};
  struct Step {
    const char* name;
    std::function<void()> act;
    std::optional<std::vector<HeldTask>> reported;  ///< nothing: no report
  } steps[] = {
      {"add", [&] { held.add(a); }, std::vector<HeldTask>{{a, 0}}},
      {"add another", [&] { held.add(b, 3); }, std::vector<HeldTask>{{a, 0}, {b, 3}}},
      {"add when full", [&] { held.add(a); }, std::nullopt},
      {"a failure to retry", [&] { held.recordFailure(agent::STTErrorKind::Refused); },
       std::vector<HeldTask>{{a, 1}, {b, 3}}},
      {"a failure given up", [&] { held.recordFailure(agent::STTErrorKind::Rejected); }, std::vector<HeldTask>{{b, 3}}},
      {"release", [&] { held.releaseFront(); }, std::vector<HeldTask>{}},
      {"release with nothing held", [&] { held.releaseFront(); }, std::nullopt},
      {"a failure with nothing held", [&] { held.recordFailure(agent::STTErrorKind::Refused); }, std::nullopt},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    seen.clear();
    step.act();
    if (step.reported) {
      ASSERT_EQ(seen.size(), 1u);
      EXPECT_EQ(seen.front(), *step.reported);
    } else {
      EXPECT_TRUE(seen.empty());
    }
  }
}

TEST(HeldTasks, ListedOnlyUnderTheExactDecimalId) {
  struct Case {
    const char* name;
    std::int64_t id;
    std::string externalId;
    bool listed;
  } cases[] = {
      {"the id", 42, "42", true},
      {"leading zero", 42, "042", false},
      {"plus sign", 42, "+42", false},
      {"space", 42, " 42", false},
      {"fraction", 42, "42.0", false},
      {"another id", 42, "43", false},
      {"prefix of the id", 420, "42", false},
      {"empty", 0, "", false},
      {"zero", 0, "0", true},
      {"negative", -5, "-5", true},
      {"largest", INT64_MAX, "9223372036854775807", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HeldTasks held;
    const std::vector<agent::TaskState> entries = {{.Id = "j-0", .Status = 3, .ExternalId = "other"},
                                                   {.Id = "j-1", .Status = 2, .ExternalId = c.externalId}};
    EXPECT_FALSE(held.frontListedIn(entries)) << "nothing held";
    held.add({.Id = c.id, .Filename = "/r/a.mp3"}, 1);
    EXPECT_EQ(held.frontListedIn(entries).has_value(), c.listed);
    EXPECT_FALSE(held.frontListedIn({}));
  }
}

TEST(HeldTasks, ListedOnlyByAJobThatShowsTheUploadArrived) {
  struct Case {
    std::int32_t status;
    bool listed;
  } cases[] = {
      {1, true},    // waiting
      {2, true},    // in progress
      {3, true},    // done
      {4, false},   // failed: maybe an earlier upload of a re-queued recording
      {0, false},   // unknown
      {9, false},   // unknown
      {-1, false},  // unknown
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    HeldTasks held;
    held.add({.Id = 42, .Filename = "/r/42.mp3"}, 1);
    EXPECT_EQ(held.frontListedIn({{.Id = "j-42", .Status = c.status, .ExternalId = "42"}}).has_value(), c.listed);
    // A failed earlier job beside one that shows the upload arrived.
    EXPECT_EQ(held.frontListedIn(
                  {{.Id = "j-old", .Status = 4, .ExternalId = "42"}, {.Id = "j-new", .Status = 1, .ExternalId = "42"}}),
              "j-new");
  }
}

/// One cycle run with a task held.
struct HeldCycleCase {
  const char* name;
  /// Failed attempts of task 42 before the cycle.
  int failures = 1;
  int pollStatus = 200;
  std::string pollBody = "[]";
  /// The poll's reply breaks off after its headers.
  bool pollBreaksOff = false;
  int uploadStatus = 200;
  /// What the cycle sent: uploads of task 42, task requests, hand-overs.
  std::size_t uploads = 0;
  std::size_t taskRequests = 0;
  std::vector<std::string> handOvers = {};
  /// The hold's state after the cycle: the next attempt, or nothing held.
  std::optional<int> nextAttempt;
  /// "LEVEL msg" records in this order ("{file}" for the audio file).
  std::vector<std::string> logged = {};
  std::vector<std::string> absent = {};
};

class HeldCycle : public ::testing::Test, protected support::CycleRig {};

std::string withFile(std::string text, const std::string& file) {
  for (std::size_t pos; (pos = text.find("{file}")) != std::string::npos;) text.replace(pos, 6, file);
  return text;
}

TEST_F(HeldCycle, Decisions) {
  const std::string retrying = "INFO Retrying upload";
  const std::string already = "INFO Upload already at the STT service";
  const std::string asking = "DEBUG Nothing to do, requesting tasks from vek-core";
  const std::string givingUp = "ERROR Giving up upload; re-queue the recording at the core";
  const HeldCycleCase cases[] = {
      {.name = "an empty poll retries the upload and asks the core for nothing",
       .uploads = 1,
       .logged = {"DEBUG []", retrying, "DEBUG Transcription of file {file} requested with id job-42\n"},
       .absent = {asking, "DEBUG Sending [[],{}]"}},
      {.name = "a task never tried goes up as a held task",
       .failures = 0,
       .uploads = 1,
       .logged = {"INFO Uploading held task", "DEBUG Transcription of file {file} requested with id job-42\n"},
       .absent = {retrying, asking}},
      {.name = "a never tried task refused stays held for its second attempt",
       .failures = 0,
       .uploadStatus = 500,
       .uploads = 1,
       .nextAttempt = 2,
       .logged = {"INFO Uploading held task", "ERROR Could not request transcription"},
       .absent = {retrying, asking, givingUp}},
      {.name = "a retry refused again stays held for the next attempt",
       .failures = 2,
       .uploadStatus = 502,
       .uploads = 1,
       .nextAttempt = 4,
       .logged = {retrying, "ERROR Could not request transcription"},
       .absent = {asking, givingUp}},
      {.name = "a 408 on the retry stays held",
       .uploadStatus = 408,
       .uploads = 1,
       .nextAttempt = 3,
       .absent = {asking, givingUp}},
      {.name = "a 429 on the retry (busy) stays held, its attempts as they were",
       .uploadStatus = 429,
       .uploads = 1,
       .nextAttempt = 2,
       .logged = {retrying, "ERROR Could not request transcription", "WARN STT service busy; waiting"},
       .absent = {asking, givingUp}},
      {.name = "a 503 on the tenth attempt (busy) is not given up",
       .failures = 9,
       .uploadStatus = 503,
       .uploads = 1,
       .nextAttempt = 10,
       .logged = {retrying, "WARN STT service busy; waiting"},
       .absent = {asking, givingUp}},
      {.name = "a 413 on the retry gives up, and the core is asked at the next cycle only",
       .uploadStatus = 413,
       .uploads = 1,
       .logged = {retrying, "ERROR Could not request transcription", givingUp},
       .absent = {asking}},
      {.name = "the tenth failure gives up",
       .failures = 9,
       .uploadStatus = 500,
       .uploads = 1,
       .logged = {retrying, givingUp},
       .absent = {asking}},
      {.name = "listed at the service with status 3: handed over, dropped, the core asked",
       .pollBody = R"([{"id":"job-42","status":3,"external_id":"42","transcription":"t"}])",
       .taskRequests = 1,
       .handOvers = {R"([["42","t"],{}])"},
       .logged = {already, "DEBUG Handing transcription over to core", asking,
                  "DEBUG VEK has no more recordings to transcribe"},
       .absent = {retrying}},
      {.name = "listed with status 4 (failed) is an earlier upload: the held one is retried",
       .pollBody = R"([{"id":"job-42","status":4,"external_id":"42"}])",
       .uploads = 1,
       .logged = {"WARN Transcription resulted with error", retrying,
                  "DEBUG Transcription of file {file} requested with id job-42\n"},
       .absent = {already, asking}},
      {.name = "listed with a status the agent does not know does not show the upload arrived",
       .pollBody = R"([{"id":"job-42","status":9,"external_id":"42"}])",
       .uploads = 1,
       .logged = {retrying},
       .absent = {already, asking}},
      {.name = "listed as 042 is another recording: handed over, and 42 is retried",
       .pollBody = R"([{"id":"job-x","status":3,"external_id":"042","transcription":"t"}])",
       .uploads = 1,
       .handOvers = {R"([["042","t"],{}])"},
       .logged = {"DEBUG Handing transcription over to core", retrying,
                  "DEBUG Transcription of file {file} requested with id job-42\n"},
       .absent = {already, asking}},
      {.name = "an unfinished job holds the retry back",
       .pollBody = R"([{"id":"job-9","status":2,"external_id":"9"}])",
       .nextAttempt = 2,
       .absent = {retrying, already, asking}},
      {.name = "the held job itself unfinished is at the service and holds everything back",
       .pollBody = R"([{"id":"job-42","status":1,"external_id":"42"}])",
       .logged = {already},
       .absent = {retrying, asking}},
      {.name = "a refused poll retries nothing",
       .pollStatus = 503,
       .pollBody = "busy",
       .nextAttempt = 2,
       .logged = {"ERROR Invalid response from poll"},
       .absent = {retrying, already, asking}},
      {.name = "a poll that breaks off retries nothing",
       .pollBreaksOff = true,
       .nextAttempt = 2,
       .absent = {retrying, already, asking}},
      {.name = "an undecodable poll retries nothing",
       .pollBody = R"([{"id":"job-42","status":"3","external_id":"42"}])",
       .nextAttempt = 2,
       .absent = {retrying, already, asking}},
  };
  const std::string audio = dir.write("42.mp3", "ID3 forty-two").string();

  for (const HeldCycleCase& c : cases) {
    SCOPED_TRACE(c.name);
    support::FakeStt stt;
    support::FakeCore core(broker.url());
    stt.setReply("/poll_all", {.status = c.pollStatus,
                               .body = c.pollBody,
                               .contentType = "application/json",
                               .cutAfter = c.pollBreaksOff ? std::optional<std::size_t>(0) : std::nullopt});
    stt.setReply("/transcribe", c.uploadStatus, c.uploadStatus == 200 ? "job-42" : "refused");
    stt.setReply("/remove", 200, "");
    core.setReply(kTask, "[-8,null]");
    core.setReply(kHandOver, "[1,null]");
    support::RecordingLog log;
    support::MemoryCustody hold(log.logger());
    hold.take({.Id = 42, .Filename = audio}, c.failures);

    EXPECT_TRUE(support::runCycle({stt.url(), "agent-01"}, agent::STTLimits{}, log.logger(), *link, hold));

    const auto uploads = stt.requestsTo("/transcribe");
    ASSERT_EQ(uploads.size(), c.uploads);
    for (const auto& upload : uploads) {
      EXPECT_EQ(upload.header("X-Id"), "42");
      EXPECT_EQ(upload.body, "ID3 forty-two");
    }
    EXPECT_EQ(core.requests(kTask).size(), c.taskRequests);
    EXPECT_EQ(core.requests(kHandOver), c.handOvers);
    if (c.nextAttempt) {
      ASSERT_NE(hold.front(), nullptr);
      EXPECT_EQ(hold.front()->task.Id, 42);
      EXPECT_EQ(hold.nextAttempt(), *c.nextAttempt);
    } else {
      EXPECT_TRUE(hold.held().tasks().empty());
    }
    std::vector<support::RecordMatch> expected;
    for (const auto& r : c.logged) expected.push_back(support::recordMatch(withFile(r, audio)));
    const auto records = log.records();
    EXPECT_TRUE(support::containsInOrder(records, expected)) << ::testing::PrintToString(records);
    for (const auto& r : c.absent) EXPECT_EQ(support::countRecords(records, support::recordMatch(r)), 0u) << r;
    for (const auto& record : records) EXPECT_TRUE(support::isWellFormedLogLine(record.line)) << record.line;
  }
}

TEST_F(HeldCycle, RecordsNameTheTaskAndTheAttempt) {
  support::FakeStt stt;
  support::FakeCore core(broker.url());
  stt.setReply("/poll_all", 200, "[]");
  stt.setReply("/transcribe", 413, "too large");
  const std::string audio = dir.write("42.mp3", "ID3").string();
  support::RecordingLog log;
  support::MemoryCustody hold(log.logger());
  hold.take({.Id = 42, .Filename = audio}, 2);

  EXPECT_TRUE(support::runCycle({stt.url(), "agent-01"}, agent::STTLimits{}, log.logger(), *link, hold));

  std::vector<std::string> lines;
  for (const auto& record : log.records()) lines.push_back(record.line);
  ASSERT_EQ(lines.size(), 6u) << ::testing::PrintToString(lines);
  using Fields = std::vector<std::pair<std::string, std::string>>;
  auto fields = [&](std::size_t i) {
    auto all = support::logFields(lines[i]).value_or(Fields{});
    return all.size() > 1 ? Fields(all.begin() + 1, all.end()) : Fields{};  // without the time
  };
  EXPECT_EQ(fields(2),
            (Fields{{"level", "INFO"}, {"msg", "Retrying upload"}, {"id", "42"}, {"file", audio}, {"attempt", "3"}}));
  EXPECT_EQ(
      fields(3),
      (Fields{
          {"level", "ERROR"}, {"msg", "Could not request transcription"}, {"code", "413"}, {"message", "too large"}}));
  EXPECT_EQ(fields(4), (Fields{{"level", "ERROR"}, {"msg", "Post \"" + stt.url() + "/transcribe\": status 413"}}));
  EXPECT_EQ(fields(5), (Fields{{"level", "ERROR"},
                               {"msg", "Giving up upload; re-queue the recording at the core"},
                               {"id", "42"},
                               {"file", audio},
                               {"attempts", "3"},
                               {"reason", "refused"}}));
  EXPECT_TRUE(core.requests(kTask).empty());
}

/// The X-Id of every upload `stt` has received, in order.
std::vector<std::string> uploadedIds(const support::FakeStt& stt) {
  std::vector<std::string> ids;
  for (const auto& upload : stt.requestsTo("/transcribe")) ids.push_back(upload.header("X-Id").value_or("?"));
  return ids;
}

TEST_F(HeldCycle, ServesTheQueueOneTaskPerCycleInOrder) {
  support::FakeStt stt;
  support::FakeCore core(broker.url());
  // Each job is done at once: the next cycle hands it over.
  support::SttJobs jobs(stt);
  jobs.setUploadStatus(3);
  core.setReply(kTask, "[-8,null]");
  core.setReply(kHandOver, "[1,null]");
  const std::string a = dir.write("42.mp3", "ID3 a").string();
  const std::string b = dir.write("43.mp3", "ID3 b").string();
  support::RecordingLog log;
  support::MemoryCustody held(log.logger());
  held.take({.Id = 42, .Filename = a});
  held.take({.Id = 43, .Filename = b}, 2);
  const config::STTServiceConfig cfg{stt.url(), "agent-01"};

  EXPECT_TRUE(support::runCycle(cfg, agent::STTLimits{}, log.logger(), *link, held));
  EXPECT_EQ(uploadedIds(stt), (std::vector<std::string>{"42"}));
  EXPECT_EQ(held.held().tasks().size(), 1u);
  EXPECT_TRUE(core.requests(kTask).empty());

  EXPECT_TRUE(support::runCycle(cfg, agent::STTLimits{}, log.logger(), *link, held));
  EXPECT_EQ(uploadedIds(stt), (std::vector<std::string>{"42", "43"}));
  EXPECT_TRUE(held.held().tasks().empty());
  EXPECT_TRUE(core.requests(kTask).empty());

  EXPECT_TRUE(support::runCycle(cfg, agent::STTLimits{}, log.logger(), *link, held));
  EXPECT_EQ(core.requests(kTask).size(), 1u);

  const auto records = log.records();
  EXPECT_TRUE(support::containsInOrder(records, {{"INFO", "Uploading held task"},
                                                 {"INFO", "Retrying upload"},
                                                 {"DEBUG", "Nothing to do, requesting tasks from vek-core"}}));
  std::vector<std::string> lines;
  for (const auto& record : records) {
    if (record.line.find("held task") != std::string::npos || record.line.find("Retrying") != std::string::npos) {
      lines.push_back(record.line.substr(record.line.find(" level=") + 1));
    }
  }
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "level=INFO msg=\"Uploading held task\" id=42 file=" + a + " attempt=1",
                       "level=INFO msg=\"Retrying upload\" id=43 file=" + b + " attempt=3",
                   }));
}

TEST_F(HeldCycle, TasksTheServiceListsAreDroppedAndTheNextGoesUp) {
  support::FakeStt stt;
  support::FakeCore core(broker.url());
  stt.setReply("/poll_all", 200,
               R"([{"id":"job-41","status":3,"external_id":"41","transcription":"t"},)"
               R"({"id":"job-42","status":4,"external_id":"42"}])");
  stt.setReply("/transcribe", 200, "job");
  stt.setReply("/remove", 200, "");
  core.setReply(kTask, "[-8,null]");
  core.setReply(kHandOver, "[1,null]");
  const std::string audio = dir.write("a.mp3", "ID3").string();
  support::RecordingLog log;
  support::MemoryCustody held(log.logger());
  held.take({.Id = 41, .Filename = audio}, 1);
  held.take({.Id = 42, .Filename = audio}, 1);
  held.take({.Id = 43, .Filename = audio});

  EXPECT_TRUE(support::runCycle({stt.url(), "agent-01"}, agent::STTLimits{}, log.logger(), *link, held));

  // 41's job is done and handed over; 42's job failed, which is no proof of
  // this upload.
  EXPECT_EQ(uploadedIds(stt), (std::vector<std::string>{"42"}));
  ASSERT_EQ(held.held().tasks().size(), 1u);
  EXPECT_EQ(held.front()->task.Id, 43);
  EXPECT_TRUE(core.requests(kTask).empty());
  EXPECT_TRUE(support::containsInOrder(log.records(),
                                       {{"INFO", "Upload already at the STT service"}, {"INFO", "Retrying upload"}}));
}

TEST_F(HeldCycle, ATaskFromTheCoreIsHeldBeforeItsUploadStarts) {
  support::FakeStt stt;
  support::FakeCore core(broker.url());
  stt.setReply("/poll_all", 200, "[]");
  const std::string audio = dir.write("42.mp3", "ID3").string();
  struct Case {
    const char* name;
    int uploadStatus;
    std::size_t heldAfter;
  } cases[] = {{"accepted", 200, 0}, {"refused", 500, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stt.setReply("/transcribe", c.uploadStatus, "job");
    core.queueReply(kTask, R"([1,{"id":42,"filename":")" + audio + R"("}])");
    support::RecordingLog log;
    support::MemoryCustody held(log.logger());
    // What the queue held, and how many uploads had started, at each change.
    std::vector<std::pair<std::size_t, std::size_t>> changes;
    held.watch([&](const HeldTasks& tasks) {
      changes.emplace_back(tasks.tasks().size(), stt.requestsTo("/transcribe").size());
    });
    const std::size_t before = stt.requestsTo("/transcribe").size();

    EXPECT_TRUE(support::runCycle({stt.url(), "agent-01"}, agent::STTLimits{}, log.logger(), *link, held));

    ASSERT_EQ(changes.size(), 2u);
    EXPECT_EQ(changes[0], std::make_pair(std::size_t{1}, before)) << "held before the upload";
    EXPECT_EQ(changes[1], std::make_pair(c.heldAfter, before + 1)) << "released or counted after it";
    EXPECT_EQ(held.held().tasks().size(), c.heldAfter);
  }
}

}  // namespace
