// The held upload: its verdicts, and the poll cycle deciding with a task held,
// in-process against a real broker, the fake core and the fake STT service.
#include "cmd/agent/upload_hold.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cmd/agent/core_rpc.h"
#include "cmd/agent/poll_cycle.h"
#include "tests/support/agent_log.h"
#include "tests/support/curl_global.h"
#include "tests/support/fake_core.h"
#include "tests/support/fake_stt.h"
#include "tests/support/nats_server.h"
#include "tests/support/recording_log.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::string_literals;
using agent::TranscriptionTask;
using agent::UploadHold;
using agent::UploadVerdict;

/// "LEVEL msg" as a match for a record.
support::RecordMatch asMatch(const std::string& text) {
  // Cuts at the first space: "INFO Retrying upload" gives the level "INFO" and the message
  // "Retrying upload". Text without a space becomes the level, with an empty message.
  const auto space = text.find(' ');
  return {text.substr(0, space), space == std::string::npos ? "" : text.substr(space + 1)};
}

const std::string kTask{agent::kTaskSubject};
const std::string kHandOver{agent::kHandOverSubject};

// Checks the verdict as a plain function of the task, the number of failures and the HTTP status.
// The 4xx rows give up at the first failure except 408 and 429, and a bad file name gives up
// whatever the status.
TEST(UploadHold, VerdictOnAFailedUpload) {
  const TranscriptionTask task{.Id = 42, .Filename = "/recordings/42.mp3"};
  struct Case {
    const char* name;
    TranscriptionTask task;
    // Counts the failure being judged: 9 is still retried, 10 gives up.
    int attempts;
    long status;
    UploadVerdict verdict;
  } cases[] = {
      {"no status (connection refused, file missing)", task, 1, 0, UploadVerdict::Retry},
      {"500", task, 1, 500, UploadVerdict::Retry},
      {"503", task, 3, 503, UploadVerdict::Retry},
      {"408 is a time-out", task, 1, 408, UploadVerdict::Retry},
      {"429 is a request to wait", task, 1, 429, UploadVerdict::Retry},
      {"a 3xx is not the service's judgement", task, 1, 302, UploadVerdict::Retry},
      {"400", task, 1, 400, UploadVerdict::GiveUp},
      {"404", task, 1, 404, UploadVerdict::GiveUp},
      {"413", task, 1, 413, UploadVerdict::GiveUp},
      {"499", task, 1, 499, UploadVerdict::GiveUp},
      {"the ninth failure", task, 9, 503, UploadVerdict::Retry},
      {"the tenth failure", task, 10, 503, UploadVerdict::GiveUp},
      {"the tenth failure without status", task, 10, 0, UploadVerdict::GiveUp},
      {"an empty file name", {.Id = 42, .Filename = ""}, 1, 0, UploadVerdict::GiveUp},
      {"a file name holding a NUL", {.Id = 42, .Filename = "/recordings/42.mp3\0.wav"s}, 1, 0, UploadVerdict::GiveUp},
      {"a file name ending in a NUL", {.Id = 42, .Filename = "/recordings/42.mp3\0"s}, 1, 503, UploadVerdict::GiveUp},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(agent::judgeFailedUpload(c.task, c.attempts, c.status), c.verdict);
  }
}

// Follows one task through the hold's whole life: empty, held through nine failures, let go at the
// tenth.
TEST(UploadHold, CountsAttemptsAndLetsGoAfterTheTenth) {
  const TranscriptionTask task{.Id = 7, .Filename = "/r/7.mp3"};
  UploadHold hold;
  EXPECT_FALSE(hold.task());
  EXPECT_EQ(hold.nextAttempt(), 1);
  // After the first failure the next attempt is 2, after the ninth it is 10.
  for (int attempt = 1; attempt <= 9; ++attempt) {
    SCOPED_TRACE(attempt);
    // The task passed in is the held one itself from the second time on.
    EXPECT_EQ(hold.recordFailure(hold.task() ? *hold.task() : task, 503), UploadVerdict::Retry);
    // Must be an ASSERT, since the lines below dereference the task.
    ASSERT_TRUE(hold.task());
    EXPECT_EQ(hold.task()->Id, 7);
    EXPECT_EQ(hold.task()->Filename, "/r/7.mp3");
    EXPECT_EQ(hold.nextAttempt(), attempt + 1);
  }
  // The status is 0 here after nine times 503: the count goes on across different kinds of
  // failure. Letting go also puts the next attempt back to 1.
  EXPECT_EQ(hold.recordFailure(task, 0), UploadVerdict::GiveUp);
  EXPECT_FALSE(hold.task());
  EXPECT_EQ(hold.nextAttempt(), 1);
}

// Two failures of task 1 make the next attempt 3. A failure of task 2 then takes its place and
// starts over, so the next attempt is 2 and not 4.
TEST(UploadHold, AnotherTaskStartsItsOwnCount) {
  UploadHold hold;
  hold.recordFailure({.Id = 1, .Filename = "/r/1.mp3"}, 503);
  hold.recordFailure({.Id = 1, .Filename = "/r/1.mp3"}, 503);
  EXPECT_EQ(hold.nextAttempt(), 3);
  hold.recordFailure({.Id = 2, .Filename = "/r/2.mp3"}, 503);
  EXPECT_EQ(hold.task()->Id, 2);
  EXPECT_EQ(hold.nextAttempt(), 2);
  hold.release();
  EXPECT_FALSE(hold.task());
  EXPECT_EQ(hold.nextAttempt(), 1);
}

// Giving up at the first failure must leave the hold empty, or the next cycle would upload a
// recording that cannot succeed. One case is refused by status, the other by its empty name.
TEST(UploadHold, HopelessTaskIsNeverHeld) {
  UploadHold hold;
  EXPECT_EQ(hold.recordFailure({.Id = 1, .Filename = "/r/1.mp3"}, 413), UploadVerdict::GiveUp);
  EXPECT_FALSE(hold.task());
  EXPECT_EQ(hold.recordFailure({.Id = 1, .Filename = ""}, 0), UploadVerdict::GiveUp);
  EXPECT_FALSE(hold.task());
}

// The id is compared as text. A comparison that parsed numbers would take "042" or "+42" for 42,
// and the agent would drop a recording that the service does not have.
TEST(UploadHold, ListedOnlyUnderTheExactDecimalId) {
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
    UploadHold hold;
    // The first entry never matches, so the search has to go past it. The statuses differ to show
    // that being listed is what counts.
    const std::vector<agent::TaskState> entries = {{.Id = "j-0", .Status = 3, .ExternalId = "other"},
                                                   {.Id = "j-1", .Status = 4, .ExternalId = c.externalId}};
    // An empty hold must match nothing, not even the entry "0", which a default id of zero would.
    EXPECT_FALSE(hold.listedIn(entries)) << "nothing held";
    hold.recordFailure({.Id = c.id, .Filename = "/r/a.mp3"}, 503);
    EXPECT_EQ(hold.listedIn(entries), c.listed);
    EXPECT_FALSE(hold.listedIn({}));
  }
}

/// One cycle run with a task held.
struct HeldCycleCase {
  const char* name;
  /// Failed attempts of task 42 before the cycle.
  int failures = 1;
  // The defaults describe a healthy service with no jobs, so a row names just what differs from
  // that.
  int pollStatus = 200;
  std::string pollBody = "[]";
  /// The poll's reply breaks off after its headers.
  bool pollBreaksOff = false;
  // Status of the reply to an upload. With 200 the reply's body is the job id, otherwise a refusal
  // text.
  int uploadStatus = 200;
  /// What the cycle sent: uploads of task 42, task requests, hand-overs.
  std::size_t uploads = 0;
  // The expected counts default to none, so a row that leaves them out also asserts that nothing
  // was sent.
  std::size_t taskRequests = 0;
  std::vector<std::string> handOvers = {};
  /// The hold's state after the cycle: the next attempt, or nothing held.
  std::optional<int> nextAttempt;
  /// "LEVEL msg" records in this order ("{file}" for the audio file).
  std::vector<std::string> logged = {};
  // Records that must not occur anywhere in the cycle's log.
  std::vector<std::string> absent = {};
};

// Gives each test a broker of its own, a folder for audio files and a link to the core over one
// connection.
class HeldCycle : public ::testing::Test {
 protected:
  support::NatsServer broker;
  support::TempDir dir;
  natsConnection* nc = nullptr;
  std::optional<agent::CoreLink> link;

  void SetUp() override {
    // A fatal failure here keeps the test body from running, so it never uses an empty link.
    ASSERT_EQ(natsConnection_ConnectTo(&nc, broker.url().c_str()), NATS_OK);
    link.emplace(nc);
  }
  void TearDown() override {
    // The link was built on the connection, so it goes first.
    link.reset();
    natsConnection_Destroy(nc);
  }
};

std::string withFile(std::string text, const std::string& file) {
  // Searches from the start after each replacement, so `file` must not contain "{file}" itself, or
  // the loop would not end.
  for (std::size_t pos; (pos = text.find("{file}")) != std::string::npos;) text.replace(pos, 6, file);
  return text;
}

// Runs one cycle per row with task 42 already held. The retry goes out when the poll decodes,
// lists no unfinished job and does not list 42. If 42 is listed as ended, it is dropped without an
// upload and the core is asked for work in the same cycle. In the other rows the hold is left as
// it was, at next attempt 2 after one failure.
TEST_F(HeldCycle, Decisions) {
  const std::string retrying = "INFO Retrying upload";
  const std::string already = "INFO Upload already at the STT service";
  const std::string asking = "DEBUG Nothing to do, requesting tasks from vek-core";
  const std::string givingUp = "ERROR Giving up upload; re-queue the recording at the core";
  // A row's `failures` sets the attempt number: with 2, the cycle's upload is the third, and a 503
  // leaves the next attempt at 4. With 9 it is the tenth, and a 500 ends the hold.
  const HeldCycleCase cases[] = {
      {.name = "an empty poll retries the upload and asks the core for nothing",
       .uploads = 1,
       .logged = {"DEBUG []", retrying, "DEBUG Transcription of file {file} requested with id job-42\n"},
       .absent = {asking, "DEBUG Sending [[],{}]"}},
      {.name = "a retry refused again stays held for the next attempt",
       .failures = 2,
       .uploadStatus = 503,
       .uploads = 1,
       .nextAttempt = 4,
       .logged = {retrying, "ERROR Could not request transcription"},
       .absent = {asking, givingUp}},
      {.name = "a 429 on the retry stays held",
       .uploadStatus = 429,
       .uploads = 1,
       .nextAttempt = 3,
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
       .logged = {"DEBUG Handing transcription over to core", already, asking,
                  "DEBUG VEK has no more recordings to transcribe"},
       .absent = {retrying}},
      {.name = "listed with status 4 (failed) counts as there",
       .pollBody = R"([{"id":"job-42","status":4,"external_id":"42"}])",
       .taskRequests = 1,
       .logged = {"WARN Transcription resulted with error", already, asking},
       .absent = {retrying}},
      {.name = "listed with a status the agent does not know counts as there",
       .pollBody = R"([{"id":"job-42","status":9,"external_id":"42"}])",
       .taskRequests = 1,
       .logged = {already, asking}},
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
      {.name = "the held job itself unfinished holds everything back",
       .pollBody = R"([{"id":"job-42","status":1,"external_id":"42"}])",
       .nextAttempt = 2,
       .absent = {retrying, already, asking}},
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
  // The rows share one file, whose exact text is compared with the body of each upload below.
  const std::string audio = dir.write("42.mp3", "ID3 forty-two").string();

  for (const HeldCycleCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Both fakes are new for each row, so the request counts start from zero.
    support::FakeStt stt;
    support::FakeCore core(broker.url());
    // A cut after 0 bytes sends the headers and none of the body; without a value the reply goes
    // out whole.
    stt.setReply("/poll_all", {.status = c.pollStatus,
                               .body = c.pollBody,
                               .contentType = "application/json",
                               .cutAfter = c.pollBreaksOff ? std::optional<std::size_t>(0) : std::nullopt});
    stt.setReply("/transcribe", c.uploadStatus, c.uploadStatus == 200 ? "job-42" : "refused");
    stt.setReply("/remove", 200, "");
    // The core's answer when it has nothing left, so a row that asks for a task gets none and its
    // cycle ends without a new upload.
    core.setReply(kTask, "[-8,null]");
    core.setReply(kHandOver, "[1,null]");
    UploadHold hold;
    // Builds up the hold as earlier cycles would have. It works for up to nine failures, since a
    // tenth would let the task go.
    for (int i = 0; i < c.failures; ++i) hold.recordFailure({.Id = 42, .Filename = audio}, 503);
    support::RecordingLog log;

    // The result is true in all the rows, refused uploads and failed polls included.
    EXPECT_TRUE(agent::runPollCycle({stt.url(), "agent-01"}, agent::SttLimits{}, log.logger(), *link, hold));

    const auto uploads = stt.requestsTo("/transcribe");
    // An upload that goes out carries the held task's id and the file's content, whichever attempt
    // it is.
    ASSERT_EQ(uploads.size(), c.uploads);
    for (const auto& upload : uploads) {
      EXPECT_EQ(upload.header("X-Id"), "42");
      EXPECT_EQ(upload.body, "ID3 forty-two");
    }
    EXPECT_EQ(core.requests(kTask).size(), c.taskRequests);
    EXPECT_EQ(core.requests(kHandOver), c.handOvers);
    // A row without a next attempt expects the hold to be empty: the upload went through, the
    // service had it already, or it was given up.
    if (c.nextAttempt) {
      ASSERT_TRUE(hold.task());
      EXPECT_EQ(hold.task()->Id, 42);
      EXPECT_EQ(hold.nextAttempt(), *c.nextAttempt);
    } else {
      EXPECT_FALSE(hold.task());
    }
    // Other records may stand between the expected ones: after a 413 the log also has a "Post"
    // record between the refusal and the giving up, which the rows leave out.
    std::vector<support::RecordMatch> expected;
    for (const auto& r : c.logged) expected.push_back(asMatch(withFile(r, audio)));
    const auto records = log.records();
    EXPECT_TRUE(support::containsInOrder(records, expected)) << ::testing::PrintToString(records);
    // These texts are matched without filling in "{file}", so a row must not use it here.
    for (const auto& r : c.absent) EXPECT_EQ(support::countRecords(records, asMatch(r)), 0u) << r;
    for (const auto& record : records) EXPECT_TRUE(support::isWellFormedLogLine(record.line)) << record.line;
  }
}

// Pins the exact fields of the records that an operator needs to find the recording again, where
// the table above compares level and message alone.
TEST_F(HeldCycle, RecordsNameTheTaskAndTheAttempt) {
  support::FakeStt stt;
  support::FakeCore core(broker.url());
  stt.setReply("/poll_all", 200, "[]");
  stt.setReply("/transcribe", 413, "too large");
  const std::string audio = dir.write("42.mp3", "ID3").string();
  UploadHold hold;
  // Two failures beforehand make the cycle's upload attempt 3, the number expected in both the
  // retry and the giving-up record.
  hold.recordFailure({.Id = 42, .Filename = audio}, 503);
  hold.recordFailure({.Id = 42, .Filename = audio}, 503);
  support::RecordingLog log;

  EXPECT_TRUE(agent::runPollCycle({stt.url(), "agent-01"}, agent::SttLimits{}, log.logger(), *link, hold));

  std::vector<std::string> lines;
  for (const auto& record : log.records()) lines.push_back(record.line);
  // The checks below pick records by position, so the count has to be exact before they index into
  // the list.
  ASSERT_EQ(lines.size(), 6u) << ::testing::PrintToString(lines);
  using Fields = std::vector<std::pair<std::string, std::string>>;
  // Drops the first field, the time, which changes from run to run. A line that cannot be parsed
  // gives an empty list, which fails the comparison instead of reading past the end.
  auto fields = [&](std::size_t i) {
    auto all = support::logFields(lines[i]).value_or(Fields{});
    return all.size() > 1 ? Fields(all.begin() + 1, all.end()) : Fields{};  // without the time
  };
  // Records 2 to 5 tell the attempt in order: the retry, the service's refusal with its body, the
  // failed request with its URL, and the giving up.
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
                               {"attempts", "3"}}));
  // Giving up frees the hold, yet the core is not asked for a new task in the same cycle.
  EXPECT_TRUE(core.requests(kTask).empty());
}

}  // namespace
