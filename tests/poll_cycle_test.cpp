// One poll cycle against a real broker, the fake core and the fake STT service.
#include "cmd/agent/poll_cycle.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "cmd/agent/core_rpc.h"
#include "tests/support/agent_log.h"
#include "tests/support/curl_global.h"
#include "tests/support/cycle_rig.h"
#include "tests/support/fake_core.h"
#include "tests/support/fake_stt.h"
#include "tests/support/nats_server.h"
#include "tests/support/raw_http_peer.h"
#include "tests/support/recording_log.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

using agent::kHandOverSubject;
using agent::kTaskSubject;
using support::RecordMatch;

/// The agent's own bounds.
const agent::STTLimits kLimits{};

// One row of the Decisions table. The defaults describe a quiet cycle: an empty poll list, and a
// core that answers the task request with -8. The expected lists and counts are compared exactly,
// so a field left out of a row asserts that no such request arrived; a row that should reach the
// task request must say taskRequests = 1 itself.
struct CycleCase {
  const char* name;
  int pollStatus = 200;
  std::string pollBody = "[]";
  /// The core's reply to a task request; "{file}" stands for an audio file
  /// that exists. Nothing: no core listens on the task subject.
  std::optional<std::string> taskReply = "[-8,null]";
  /// The first hand-over finds no responder; later ones are answered.
  bool failFirstHandOver = false;
  // Request bodies as the core received them, in order. A hand-over sent while nobody listens
  // never gets here, though the cycle did try it.
  std::vector<std::string> handOvers = {};
  // One body for each HTTP request, so two jobs removed together make one string with two ids.
  std::vector<std::string> removals = {};
  // Requests the core received, not those attempted: with no core on the subject this stays 0 even
  // though the cycle asks.
  size_t taskRequests = 0;
  size_t uploads = 0;
  /// Records expected in this order ("{file}" as above).
  std::vector<RecordMatch> logged = {};
  /// Records that must not appear.
  std::vector<RecordMatch> absent = {};
};

// The rig supplies the broker, the link to it and the temporary directory the tests use; the
// fixture adds an STT service and a configuration that points at it.
class PollCycle : public ::testing::Test, protected support::CycleRig {
 protected:
  support::FakeStt stt;

  config::STTServiceConfig cfg() const { return {stt.url(), "agent-01"}; }
};

// Puts the real path in place of each "{file}". The search starts again from the front after every
// replacement, so `file` must not contain "{file}" itself, or the loop would not end. Lengths are
// explicit, so text with a NUL inside survives whole.
std::string replaceFile(std::string text, const std::string& file) {
  for (size_t pos; (pos = text.find("{file}")) != std::string::npos;) text.replace(pos, 6, file);
  return text;
}

TEST_F(PollCycle, Decisions) {
  // One transcription is an object and the other a plain string: the hand-over must pass either on
  // with its JSON type unchanged.
  const std::string two3 = R"([{"id":"j-1","status":3,"external_id":"41","transcription":{"text":"one"}},)"
                           R"({"id":"j-2","status":3,"external_id":"42","transcription":"two"}])";
  // The rows share some rules. An entry with status 3 is handed over under its external_id and,
  // once the core has accepted it, removed under its id: "42" goes to the core, "j-2" to the
  // removal. An entry with status 2 holds back the task request, while 4 and 9 do not. A poll that
  // is refused or cannot be decoded leads to no hand-over, no removal and no task. The row with a
  // NUL in the file name needs the s suffix on its message, since a plain literal would end at the
  // NUL.
  const CycleCase cases[] = {
      {.name = "an unfinished entry keeps the finished one's removal but fetches no task",
       .pollBody = R"([{"id":"j-1","status":2,"external_id":"41"},)"
                   R"({"id":"j-2","status":3,"external_id":"42","transcription":{"text":"a < b"}}])",
       .handOvers = {R"([["42",{"text":"a \u003c b"}],{}])"},
       .removals = {R"({"ids":["j-2"]})"},
       .logged = {{"DEBUG", "Checking results"},
                  {"DEBUG", "Handing transcription over to core"},
                  {"DEBUG", "Transcription handed over, ordering transcription j-2 to be deleted"},
                  {"INFO", "Transcription processed and handed over, clearing 1 transcriptions"}},
       .absent = {{"DEBUG", "Nothing to do, requesting tasks from vek-core"}}},
      {.name = "two finished entries are removed in one request, in reply order",
       .pollBody = two3,
       .handOvers = {R"([["41",{"text":"one"}],{}])", R"([["42","two"],{}])"},
       .removals = {R"({"ids":["j-1","j-2"]})"},
       .taskRequests = 1,
       .logged = {{"INFO", "Transcription processed and handed over, clearing 2 transcriptions"},
                  {"DEBUG", "Nothing to do, requesting tasks from vek-core"},
                  {"DEBUG", "Sending [[],{}]"},
                  {"DEBUG", "VEK has no more recordings to transcribe"}}},
      {.name = "a failed hand-over keeps its entry out of the removal",
       .pollBody = two3,
       .failFirstHandOver = true,
       .handOvers = {R"([["42","two"],{}])"},
       .removals = {R"({"ids":["j-2"]})"},
       .taskRequests = 1,
       .logged = {{"ERROR", "Could not request transcription"},
                  {"DEBUG", "Transcription handed over, ordering transcription j-2 to be deleted"},
                  {"INFO", "Transcription processed and handed over, clearing 1 transcriptions"}},
       .absent = {{"DEBUG", "Transcription handed over, ordering transcription j-1 to be deleted"}}},
      {.name = "an entry without transcription is handed over as null",
       .pollBody = R"([{"id":"j-1","status":3,"external_id":"7"}])",
       .handOvers = {R"([["7",null],{}])"},
       .removals = {R"({"ids":["j-1"]})"},
       .taskRequests = 1},
      {.name = "a failed job is reported, not removed, and does not hold back a task",
       .pollBody = R"([{"id":"j-1","status":4,"external_id":"41"},{"id":"j-2","status":9}])",
       .taskRequests = 1,
       .logged = {{"WARN", "Transcription resulted with error"},
                  {"DEBUG", "Nothing to do, requesting tasks from vek-core"}}},
      {.name = "a refused poll fetches no task",
       .pollStatus = 500,
       .pollBody = "boom",
       .logged = {{"ERROR", "Invalid response from poll"}}},
      {.name = "a poll body that is not JSON drops the whole reply",
       .pollBody = R"([{"id":"j-1","status":3,"external_id":"41"}, oops])"},
      {.name = "a text status drops the whole reply",
       .pollBody = R"([{"id":"j-1","status":3,"external_id":"41"},{"id":"j-2","status":"2"}])"},
      {.name = "a null poll body is an empty list",
       .pollBody = "null",
       .taskRequests = 1,
       .logged = {{"DEBUG", "null"}, {"DEBUG", "Nothing to do, requesting tasks from vek-core"}}},
      {.name = "an empty poll asks for a task",
       .taskRequests = 1,
       .logged = {{"DEBUG", "[]"}, {"DEBUG", "Nothing to do, requesting tasks from vek-core"}}},
      {.name = "a core refusal other than -8 is a warning with its code",
       .taskReply = "[7,\"busy\"]",
       .taskRequests = 1,
       .logged = {{"WARN", "7: "}}},
      {.name = "no core on the task subject is an error",
       .taskReply = std::nullopt,
       .logged = {{"DEBUG", "Nothing to do, requesting tasks from vek-core"}},
       .absent = {{"DEBUG", "VEK has no more recordings to transcribe"}}},
      {.name = "a task whose file is missing is not uploaded",
       .taskReply = R"([1,{"id":5,"filename":"/nonexistent/5.mp3"}])",
       .taskRequests = 1,
       .logged = {{"ERROR", "open /nonexistent/5.mp3: no such file or directory"}}},
      {.name = "a task whose file name holds a NUL is not uploaded",
       .taskReply = R"([1,{"id":42,"filename":"{file}\u0000x"}])",
       .taskRequests = 1,
       .logged = {{"ERROR", "open {file}\0x: invalid argument"s}}},
      {.name = "a task is uploaded with its id",
       .taskReply = R"([1,{"id":42,"filename":"{file}"}])",
       .taskRequests = 1,
       .uploads = 1,
       .logged = {{"DEBUG", "Transcription of file {file} requested with id job-9\n"}}},
  };
  const std::string audio = dir.write("42.mp3", "ID3 audio bytes").string();

  for (const CycleCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh fakes for each row, hiding the fixture's stt, so that requests of an earlier row do
    // not enter the counts.
    support::FakeStt stt;
    support::FakeCore core(broker.url());
    stt.setReply("/poll_all", c.pollStatus, c.pollBody);
    stt.setReply("/transcribe", 200, "job-9");
    stt.setReply("/remove", 200, "");
    if (c.taskReply) core.setReply(kTaskSubject, replaceFile(*c.taskReply, audio));
    // Without this reply the hand-over subject has no responder, which is what makes the first
    // hand-over fail.
    if (!c.failFirstHandOver) core.setReply(kHandOverSubject, "[1,null]");

    // The first hand-over goes out with nobody listening; the core starts
    // serving the subject just before the second one.
    std::atomic<int> handOversStarted = 0;
    // The hook relies on the cycle logging the message before it sends the request. For two3 the
    // count reaches 1 at j-1, which finds no responder, and 2 at j-2, when the reply is set in
    // time; so only "42" is received and only j-2 removed. The hook refers to the core and the
    // counter, so both are declared before the log and outlive it.
    support::RecordingLog log([&](const support::LogRecord& record) {
      if (c.failFirstHandOver && record.msg == "Handing transcription over to core" && ++handOversStarted == 2) {
        core.setReply(kHandOverSubject, "[1,null]");
      }
    });

    // True means that the polling loop may go on. Every row expects it, even those with a refused
    // poll, an undecodable reply or a missing core.
    EXPECT_TRUE(support::runCycle({stt.url(), "agent-01"}, kLimits, log.logger(), *link));

    EXPECT_EQ(core.requests(kHandOverSubject), c.handOvers);
    std::vector<std::string> removals;
    for (const auto& r : stt.requestsTo("/remove")) removals.push_back(r.body);
    EXPECT_EQ(removals, c.removals);
    EXPECT_EQ(core.requests(kTaskSubject).size(), c.taskRequests);
    EXPECT_EQ(stt.requestsTo("/transcribe").size(), c.uploads);
    // Exactly one poll in a cycle: a refused or undecodable reply is not asked for again at once.
    EXPECT_EQ(stt.requestsTo("/poll_all").size(), 1u);

    std::vector<RecordMatch> expected;
    for (const auto& r : c.logged) expected.push_back({r.level, replaceFile(r.msg, audio)});
    const auto records = log.records();
    // Rows name only the records that matter to them, so this looks for them in order among the
    // others instead of comparing whole lists; what must not appear is checked separately below.
    EXPECT_TRUE(support::containsInOrder(records, expected)) << ::testing::PrintToString(records);
    for (const auto& r : c.absent) EXPECT_EQ(support::countRecords(records, r), 0u) << ::testing::PrintToString(r);
    for (const auto& r : records) EXPECT_TRUE(support::isWellFormedLogLine(r.line)) << r.line;
  }
}

TEST_F(PollCycle, RefusedPollShowsCodeAndTheStartOfTheBody) {
  stt.setReply("/poll_all", 503, std::string(600, 'x'));
  support::RecordingLog log;
  EXPECT_TRUE(support::runCycle(cfg(), kLimits, log.logger(), *link));
  auto records = log.records();
  // Exactly two records: one written before the outcome is known, and the refusal. A cycle that
  // went on to ask for a task would have logged that too.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1].msg, "Invalid response from poll");
  EXPECT_EQ(records[1].attr("code"), "503");
  // The body has 600 characters and the record keeps the first 512, so a long error page cannot
  // flood the log.
  EXPECT_EQ(records[1].attr("message"), std::string(512, 'x'));
}

TEST_F(PollCycle, RefusalWhoseBodyBreaksOffIsStillARefusal) {
  // Only 3 of the 12 body bytes arrive. The status is already known by then, so the cycle must
  // report the refusal with its code and not a broken transfer.
  stt.setReply("/poll_all", {.status = 500, .body = "service down", .cutAfter = 3});
  support::RecordingLog log;
  EXPECT_TRUE(support::runCycle(cfg(), kLimits, log.logger(), *link));
  auto records = log.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1].msg, "Invalid response from poll");
  EXPECT_EQ(records[1].attr("code"), "500");
}

TEST_F(PollCycle, UndecodableBodyIsLoggedRawThenAsError) {
  // The status is a string where a number is needed, so the JSON parses but does not decode. The
  // raw body is logged first, which leaves the cause readable beside the error.
  stt.setReply("/poll_all", 200, "[{\"status\":\"3\"}]");
  support::RecordingLog log;
  EXPECT_TRUE(support::runCycle(cfg(), kLimits, log.logger(), *link));
  auto records = log.records();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[1].level, "DEBUG");
  EXPECT_EQ(records[1].msg, "[{\"status\":\"3\"}]");
  EXPECT_EQ(records[2].level, "ERROR") << records[2].line;
}

TEST_F(PollCycle, UnreachableServiceIsAnErrorAndTheLoopGoesOn) {
  support::RecordingLog log;
  // A port that was just free has no listener, so the connection is refused. That may pass, so the
  // cycle reports it and still returns true.
  config::STTServiceConfig cfg{"http://127.0.0.1:" + std::to_string(support::freePort()), "agent-01"};
  EXPECT_TRUE(support::runCycle(cfg, kLimits, log.logger(), *link));
  auto records = log.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1].level, "ERROR") << records[1].line;
}

// Separates a base URL that can never work from a service that cannot be reached now. The first
// ends the loop, since another cycle would fail in the same way; the second is only logged. Port
// 99999 is above 65535 but still parses as a URI, so it falls in the second group.
TEST_F(PollCycle, BaseUrlThatIsNotAnHttpUriEndsTheLoop) {
  struct Case {
    std::string host;
    bool endsTheLoop;
    std::string errorStart;
  } cases[] = {
      {"http://[::1", true, "Could not create poll request: parse "},
      {"127.0.0.1:8080", true, "Could not create poll request: parse "},
      {"://127.0.0.1:8080", true, "Could not create poll request: parse "},
      {"http://127.0.0.1:8080/%zz", true, "Could not create poll request: parse "},
      // An absolute URI has no fragment; the path would be taken for one.
      {"http://127.0.0.1:8080/#x", true,
       "Could not create poll request: parse \"http://127.0.0.1:8080/#x/poll_all\": "},
      // A URI all the same: a failed exchange, tried again next cycle.
      {"http://127.0.0.1:99999", false, "Post \"http://127.0.0.1:99999/poll_all\": "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    support::RecordingLog log;
    // runCycle returns true to go on, the opposite of endsTheLoop, hence the negation.
    EXPECT_EQ(support::runCycle({c.host, "agent-01"}, kLimits, log.logger(), *link), !c.endsTheLoop);
    auto records = log.records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[1].level, "ERROR") << records[1].line;
    // Only the start is compared; the reason that follows is left open.
    EXPECT_TRUE(records[1].msg.starts_with(c.errorStart)) << records[1].line;
  }
}

TEST_F(PollCycle, FailedRemovalIsLoggedAndTheTaskIsStillFetched) {
  support::FakeCore core(broker.url());
  core.setReply(kHandOverSubject, "[1,null]");
  core.setReply(kTaskSubject, "[-8,null]");
  stt.setReply("/poll_all", 200, R"([{"id":"j-1","status":3,"external_id":"41","transcription":"t"}])");
  // The service takes the removal request but does not answer, so only the agent's own time limit
  // ends the wait.
  stt.stall("/remove");
  agent::STTLimits limits;
  // Shortened so that the stalled removal is given up after about a second instead of the default
  // limit.
  limits.timeouts.stalled = 1s;
  support::RecordingLog log;
  EXPECT_TRUE(support::runCycle(cfg(), limits, log.logger(), *link));
  const auto records = log.records();
  // Counted by prefix because the rest of the message tells the cause. Exactly one such error is
  // allowed: the removal is not tried again within the cycle.
  EXPECT_EQ(std::ranges::count_if(records,
                                  [](const support::LogRecord& r) {
                                    return r.level == "ERROR" &&
                                           r.msg.starts_with("Could not remove processed transcriptions ");
                                  }),
            1)
      << ::testing::PrintToString(records);
  // The job was handed over and is finished, so a removal that fails does not hold back the next
  // task as an unfinished entry would.
  EXPECT_EQ(core.requests(kTaskSubject).size(), 1u);
}

TEST_F(PollCycle, RemovalIsDoneOnceItsReplyHeadersAreIn) {
  support::FakeCore core(broker.url());
  core.setReply(kHandOverSubject, "[1,null]");
  core.setReply(kTaskSubject, "[-8,null]");
  support::RawHttpPeer peer;
  // The length header is taken from this text, so the poll reply is complete and the only broken
  // body in the test is that of the removal.
  const std::string listing = R"([{"id":"j-1","status":3,"external_id":"41","transcription":"t"}])";
  peer.setReply("/poll_all", {.bytes = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(listing.size()) +
                                       "\r\n\r\n" + listing});
  // The body breaks off: the service dropped the jobs all the same.
  peer.setReply("/remove", {.bytes = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc"});
  support::RecordingLog log;
  EXPECT_TRUE(support::runCycle({peer.url(), "agent-01"}, kLimits, log.logger(), *link));
  const auto records = log.records();
  EXPECT_EQ(support::countRecords(records, {.level = "ERROR"}), 0u) << ::testing::PrintToString(records);
  EXPECT_TRUE(
      support::containsInOrder(records, {{"INFO", "Transcription processed and handed over, clearing 1 transcriptions"},
                                         {"DEBUG", "Nothing to do, requesting tasks from vek-core"},
                                         {"DEBUG", "VEK has no more recordings to transcribe"}}))
      << ::testing::PrintToString(records);
}

TEST_F(PollCycle, PollReplyBeyondItsBoundIsAnErrorAndFetchesNoTask) {
  // A core is listening here so that the empty request list at the end proves that no task was
  // asked for, rather than that nobody was there to hear it.
  support::FakeCore core(broker.url());
  core.setReply(kTaskSubject, "[-8,null]");
  support::RawHttpPeer peer;
  // With no Content-Length the body lasts until the connection closes, which the peer does not do;
  // nothing but the agent's bound can end the read.
  peer.setReply("/poll_all", {.bytes = "HTTP/1.1 200 OK\r\n\r\n[", .then = support::RawReply::Then::Endless});
  agent::STTLimits limits;
  // 64 * 1024 is the 65536 named in the expected message, so the two must be changed together.
  limits.maxPollReply = 64 * 1024;
  support::RecordingLog log;
  EXPECT_TRUE(support::runCycle({peer.url(), "agent-01"}, limits, log.logger(), *link));
  const auto records = log.records();
  ASSERT_EQ(records.size(), 2u);
  const std::string expected = "Post \"" + peer.url() + "/poll_all\": reply body larger than 65536 bytes";
  // Compared without printing: a failure here may hold hundreds of megabytes.
  EXPECT_EQ(records[1].level, "ERROR");
  EXPECT_TRUE(records[1].msg == expected) << records[1].line.substr(0, 200);
  EXPECT_TRUE(core.requests(kTaskSubject).empty());
}

TEST_F(PollCycle, RefusedPollWithAnEndlessBodyIsLoggedWithoutReadingIt) {
  support::RawHttpPeer peer;
  peer.setReply("/poll_all",
                {.bytes = "HTTP/1.1 500 Internal Server Error\r\n\r\n", .then = support::RawReply::Then::Endless});
  support::RecordingLog log;
  // The default limits apply here: the refusal must be logged from the first 512 characters,
  // without waiting for the poll bound or for a body that never ends.
  EXPECT_TRUE(support::runCycle({peer.url(), "agent-01"}, kLimits, log.logger(), *link));
  const auto records = log.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1].msg, "Invalid response from poll");
  EXPECT_EQ(records[1].attr("code"), "500");
  EXPECT_EQ(records[1].attr("message"), std::string(512, 'x'));
  // The peer may note the end of the exchange after runCycle has returned, so the test waits for
  // it before taking the first element.
  ASSERT_TRUE(peer.waitForExchanges(1, 10s));
  // The agent closed the connection itself, which shows that it did not stay to read the rest.
  EXPECT_TRUE(peer.exchanges()[0].clientHungUp);
}

}  // namespace
