// Uploads that fail: refused, reset, broken off after the service took them,
// or of a file not there yet. The task is held and uploaded again, the core
// asked for nothing meanwhile, until the upload goes through, the service
// turns out to hold it already, or it is given up; no recording the service
// accepted is lost, and none is handed over twice. The scenarios run their
// cycles in process, one after another on the test's clock; one of them, and
// those whose point is a stop of the process, run through the real binary.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/agent/core_rpc.h"
#include "tests/support/agent_log.h"
#include "tests/support/agent_process.h"
#include "tests/support/agent_rig.h"
#include "tests/support/core_texts.h"
#include "tests/support/cycle_rig.h"
#include "tests/support/fake_core.h"
#include "tests/support/fake_stt.h"
#include "tests/support/recording_log.h"
#include "tests/support/stt_jobs.h"
#include "tests/support/tcp_relay.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using Records = std::vector<std::string>;

const std::string kTask{agent::kTaskSubject};
const std::string kHandOver{agent::kHandOverSubject};

/// True when a line of `log` holds `text`.
bool hasText(const std::vector<support::LogRecord>& log, const std::string& text) {
  return std::ranges::any_of(log, [&](const support::LogRecord& r) { return r.line.find(text) != std::string::npos; });
}

/// Waits until a line of the agent's log holds `text`.
bool waitForText(support::AgentProcess& agent, const std::string& text, std::chrono::milliseconds timeout) {
  return agent.waitForLog([&](const std::vector<support::LogRecord>& log) { return hasText(log, text); }, timeout);
}

/// Holds requests back until opened; opened for good.
class Gate {
 public:
  void wait() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return open_; });
  }
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
};

/// A recording the core hands out.
struct Task {
  std::int64_t id;
  /// The audio, at "<dir>/<id>.mp3".
  std::string content;
  /// The file name as the core's JSON reply spells it, "{dir}" standing for
  /// the directory; "<dir>/<id>.mp3" when not set.
  std::optional<std::string> name = std::nullopt;
  /// The file is there when the agent starts.
  bool present = true;
};

/// The service side of one run, whether the agent runs as a process or in
/// the test's own: the STT service with its book of jobs (each finished by
/// the poll that follows its upload) behind a relay at the address the agent
/// knows, and the agent's folder.
struct Peers {
  support::FakeStt& stt;
  support::SttJobs& jobs;
  support::TcpRelay& relay;
  const support::TempDir& dir;
  /// The service's URL as the agent knows it: the relay's.
  std::string sttUrl;
  /// Only when the agent runs as a process: the agent, and the gate an
  /// upload can be held at.
  support::AgentProcess* agent = nullptr;
  Gate* gate = nullptr;
};

/// One run of the agent against a service that fails some uploads.
struct Scenario {
  const char* name;
  /// Handed out in this order; afterwards the core has nothing left (-8).
  std::vector<Task> tasks;
  /// Set up before the agent starts: the service's faults.
  std::function<void(Peers&)> arrange = {};
  /// The upload (1 for the first) that waits at the gate; 0 for none. Only
  /// through the binary.
  int gateUpload = 0;
  /// Once a line of the log holds `when`, `act` runs (in process: between
  /// the cycle that logged it and the next).
  std::string when = {};
  std::function<void(Peers&)> act = {};
  /// SIGTERM once a line of the log holds this; empty when `act` stops it.
  std::string stopWhen = "VEK has no more recordings to transcribe";
  /// The records of each cycle after its "Checking results", as "LEVEL msg"
  /// followed by " key=value" for each attribute; "{dir}" and "{url}" stand
  /// for the directory and the service's URL, a final "*" ends a prefix.
  std::vector<Records> cycles;
  /// The records from "Stopping polling" on.
  Records tail = {"INFO Stopping polling", "INFO Done", "INFO Closing NATS connection"};
  /// The `X-Id`s of the uploads the service received whole, in order.
  std::vector<std::int64_t> uploads;
  /// The recordings whose transcriptions reached the core.
  std::vector<std::int64_t> delivered;
  /// Connections the relay reset in the middle of an upload.
  std::size_t resets = 0;
};

/// The observer that finishes every job at each poll and holds the upload
/// numbered `gateUpload` (1 for the first; 0 for none) at `gate`.
support::SttJobs::Observer finishingAtEachPoll(support::SttJobs& jobs, Gate* gate = nullptr, int gateUpload = 0) {
  auto uploadsSeen = std::make_shared<std::atomic<int>>(0);
  return [&jobs, gate, gateUpload, uploadsSeen](const support::RecordedRequest& request) {
    if (request.path == "/poll_all") jobs.finishAll();
    if (request.path == "/transcribe" && ++*uploadsSeen == gateUpload && gate != nullptr) gate->wait();
  };
}

/// The peers of one run of the real binary: the agent among its broker,
/// core and STT service, with a gate an upload can be held at.
class BinaryRig {
 public:
  explicit BinaryRig(int gateUpload) {
    agentRig.jobs().setObserver(finishingAtEachPoll(agentRig.jobs(), &gate, gateUpload));
    agentRig.core.setReply(kHandOver, "[1,null]");
  }
  ~BinaryRig() {
    // A request held at the gate must not hold up the service's end.
    gate.open();
  }
  BinaryRig(const BinaryRig&) = delete;
  BinaryRig& operator=(const BinaryRig&) = delete;

  /// The peers; the test sets the agent once it has started.
  Peers peers() {
    return {.stt = agentRig.stt,
            .jobs = agentRig.jobs(),
            .relay = agentRig.relay(),
            .dir = agentRig.dir,
            .sttUrl = agentRig.sttUrl(),
            .gate = &gate};
  }

  /// Declared before the service, so it outlives any request it holds.
  Gate gate;
  support::AgentRig agentRig{{.stt = support::SttPeer::JobBook, .relay = true}};
};

/// The peers of one run in process: the cycles run one after another in the
/// test, against the real broker, the fake core and the same service.
class InProcessRig : protected support::CycleRig {
 public:
  InProcessRig() {
    jobs.setObserver(finishingAtEachPoll(jobs));
    jobs.setRemovalCheck(support::heldByCore([this] { return core.requests(kHandOver); }));
    relay.open();
    core.setReply(kHandOver, "[1,null]");
  }

  Peers peers() { return {.stt = stt, .jobs = jobs, .relay = relay, .dir = dir, .sttUrl = sttUrl()}; }
  std::string sttUrl() const { return "http://127.0.0.1:" + std::to_string(relay.port()); }

  using support::CycleRig::broker;
  using support::CycleRig::dir;
  support::FakeStt stt;
  support::SttJobs jobs{stt};
  support::TcpRelay relay{stt.port()};  ///< after the service: it goes first
  support::FakeCore core{broker.url()};
  support::RecordingLog log;
  support::CycleLoop loop{{sttUrl(), "agent-01"}, log.logger(), *link};
};

std::string file(const Peers& peers, std::int64_t id) {
  return (peers.dir.path() / (std::to_string(id) + ".mp3")).string();
}

/// `text` with "{dir}" and "{url}" filled in.
std::string fill(const Peers& peers, std::string text) {
  for (const auto& [key, value] : {std::pair<std::string, std::string>{"{dir}", peers.dir.path().string()},
                                   std::pair<std::string, std::string>{"{url}", peers.sttUrl}}) {
    for (std::size_t pos; (pos = text.find(key)) != std::string::npos;) text.replace(pos, key.size(), value);
  }
  return text;
}

/// Writes the scenario's recordings and has the core hand its tasks out.
void handOutTasks(const Scenario& scenario, const Peers& peers, support::FakeCore& core) {
  for (const Task& task : scenario.tasks) {
    if (task.present) peers.dir.write(std::to_string(task.id) + ".mp3", task.content);
    const std::string name = task.name ? fill(peers, *task.name) : file(peers, task.id);
    core.queueReply(kTask, fmt::format(R"([1,{{"id":{},"filename":"{}"}}])", task.id, name));
  }
  core.setReply(kTask, "[-8,null]");
}

/// The poll reply's DEBUG record, whatever it lists.
const std::string kPoll = "DEBUG <poll>";
const Records& kFetch = support::kTaskRequestRecords;
const std::string kNoMore = "DEBUG VEK has no more recordings to transcribe";

Records join(std::initializer_list<Records> parts) { return support::joinRecords(parts); }

std::string uploaded(std::int64_t id) {
  return fmt::format("DEBUG Transcription of file {{dir}}/{}.mp3 requested with id job-{}\n", id, id);
}

Records refused(int status, std::string_view message) {
  return {fmt::format("ERROR Could not request transcription code={} message={}", status, message),
          fmt::format("ERROR Post \"{{url}}/transcribe\": status {}", status)};
}

std::string retrying(std::int64_t id, int attempt) {
  return fmt::format("INFO Retrying upload id={} file={{dir}}/{}.mp3 attempt={}", id, id, attempt);
}

std::string givingUp(std::int64_t id, std::string_view file, int attempts, std::string_view reason) {
  return fmt::format("ERROR Giving up upload; re-queue the recording at the core id={} file={} attempts={} reason={}",
                     id, file, attempts, reason);
}

Records handedOver(std::int64_t id) {
  return {"DEBUG Handing transcription over to core",
          fmt::format("DEBUG Transcription handed over, ordering transcription job-{} to be deleted", id),
          "INFO Transcription processed and handed over, clearing 1 transcriptions"};
}

/// The hand-over of the job an upload of `id` opened, once finished.
std::string handOverOf(std::int64_t id) {
  return support::handOverPayload({.id = "job-" + std::to_string(id),
                                   .externalId = std::to_string(id),
                                   .status = 3,
                                   .transcription = fmt::format(R"({{"text":"words of {}"}})", id)});
}

/// A record as the scenarios spell it.
std::string summary(const support::LogRecord& record) {
  std::string out = record.level + " " + record.msg;
  const auto fields = support::logFields(record.line).value_or(std::vector<std::pair<std::string, std::string>>{});
  for (std::size_t i = 3; i < fields.size(); ++i) out += " " + fields[i].first + "=" + fields[i].second;
  return out;
}

bool matches(const std::string& actual, const std::string& expected) {
  if (expected.ends_with("*")) return actual.starts_with(std::string_view(expected).substr(0, expected.size() - 1));
  return actual == expected;
}

bool matches(const Records& actual, const Records& expected) {
  if (actual.size() != expected.size()) return false;
  for (std::size_t i = 0; i < actual.size(); ++i) {
    if (!matches(actual[i], expected[i])) return false;
  }
  return true;
}

/// The log cut into its cycles (the records after each "Checking results",
/// the poll reply's as kPoll) and the tail from "Stopping polling" on.
struct Cycles {
  std::vector<Records> cycles;
  Records tail;
};

Cycles cutIntoCycles(const std::vector<support::LogRecord>& log) {
  Cycles out;
  bool inTail = false;
  for (std::size_t i = 0; i < log.size(); ++i) {
    const auto& record = log[i];
    if (record.msg == "Stopping polling") inTail = true;
    if (inTail) {
      out.tail.push_back(summary(record));
    } else if (record.msg == "Checking results") {
      out.cycles.emplace_back();
      // The poll's body, when it came, is logged next.
      if (i + 1 < log.size() && log[i + 1].level == "DEBUG") {
        out.cycles.back().push_back(kPoll);
        ++i;
      }
    } else if (!out.cycles.empty()) {
      out.cycles.back().push_back(summary(record));
    }
  }
  return out;
}

void PrintTo(const Scenario& scenario, std::ostream* out) { *out << scenario.name; }

/// What a run left behind, whether the agent ran as a process or in process:
/// its records cycle by cycle (any cycle after the scenario's last found
/// nothing to do), the uploads the service received, the task requests, the
/// hand-overs and the removals.
void expectOutcome(const Scenario& scenario, const Peers& peers, const support::FakeCore& core,
                   const std::vector<support::LogRecord>& log) {
  const Cycles actual = cutIntoCycles(log);
  ASSERT_GE(actual.cycles.size(), scenario.cycles.size());
  for (std::size_t i = 0; i < actual.cycles.size(); ++i) {
    SCOPED_TRACE("cycle " + std::to_string(i + 1));
    Records expected = i < scenario.cycles.size() ? scenario.cycles[i] : join({{kPoll}, kFetch, {kNoMore}});
    for (auto& record : expected) record = fill(peers, record);
    EXPECT_TRUE(matches(actual.cycles[i], expected)) << "logged:   " << ::testing::PrintToString(actual.cycles[i])
                                                     << "\nexpected: " << ::testing::PrintToString(expected);
  }

  // The uploads the service received whole: the task's bytes, its id.
  const auto uploads = peers.stt.requestsTo("/transcribe");
  std::vector<std::int64_t> uploadIds;
  for (const auto& upload : uploads) {
    const std::string id = upload.header("X-Id").value_or("");
    uploadIds.push_back(std::stoll(id));
    EXPECT_TRUE(upload.chunked);
    EXPECT_EQ(upload.header("X-User"), "agent-01");
    for (const Task& task : scenario.tasks) {
      if (std::to_string(task.id) == id) {
        EXPECT_TRUE(upload.body == task.content) << "upload of " << id;
      }
    }
  }
  EXPECT_EQ(uploadIds, scenario.uploads);
  EXPECT_EQ(peers.relay.resets(), scenario.resets);

  // Every task request is in the log, and the log has no other.
  EXPECT_EQ(core.requests(kTask).size(), support::countRecords(log, {"DEBUG", "Sending [[],{}]"}));

  // Each recording delivered reached the core once, and its job was removed
  // only once the core held it.
  const auto handOvers = core.requests(kHandOver);
  std::vector<std::string> removedExpected;
  for (std::int64_t id : scenario.delivered) {
    EXPECT_EQ(std::ranges::count(handOvers, handOverOf(id)), 1) << id;
    removedExpected.push_back("job-" + std::to_string(id));
  }
  EXPECT_EQ(handOvers.size(), scenario.delivered.size());
  EXPECT_EQ(peers.jobs.removed(), removedExpected);
  EXPECT_TRUE(peers.jobs.removedEarly().empty());
}

/// The scenarios run through the real binary, in real cycles of five seconds.
class UploadRetry : public ::testing::TestWithParam<Scenario> {};

TEST_P(UploadRetry, NoRecordingIsLost) {
  const Scenario& scenario = GetParam();
  BinaryRig rig(scenario.gateUpload);
  Peers peers = rig.peers();
  handOutTasks(scenario, peers, rig.agentRig.core);
  if (scenario.arrange) scenario.arrange(peers);
  support::AgentProcess& agent = rig.agentRig.start();
  peers.agent = &agent;

  if (scenario.act) {
    ASSERT_TRUE(waitForText(agent, fill(peers, scenario.when), 60s)) << scenario.when;
    scenario.act(peers);
  }
  if (!scenario.stopWhen.empty()) {
    ASSERT_TRUE(waitForText(agent, fill(peers, scenario.stopWhen), 150s)) << scenario.stopWhen;
    agent.signal(SIGTERM);
  }
  ASSERT_EQ(agent.waitExit(30s), 0);

  const auto log = agent.log();
  expectOutcome(scenario, peers, rig.agentRig.core, log);
  Records tail = scenario.tail;
  for (auto& record : tail) record = fill(peers, record);
  EXPECT_EQ(cutIntoCycles(log).tail, tail);
}

/// The scenarios run in process: the scenario's cycles and one more, each
/// five seconds after the one before on the test's clock.
class UploadRetryCycles : public ::testing::TestWithParam<Scenario> {};

TEST_P(UploadRetryCycles, NoRecordingIsLost) {
  const Scenario& scenario = GetParam();
  InProcessRig rig;
  Peers peers = rig.peers();
  handOutTasks(scenario, peers, rig.core);
  if (scenario.arrange) scenario.arrange(peers);

  bool acted = !scenario.act;
  for (std::size_t i = 0; i <= scenario.cycles.size(); ++i) {
    ASSERT_TRUE(rig.loop.runCycle());
    if (!acted && hasText(rig.log.records(), fill(peers, scenario.when))) {
      scenario.act(peers);
      acted = true;
    }
  }
  EXPECT_TRUE(acted) << scenario.when;

  expectOutcome(scenario, peers, rig.core, rig.log.records());
  // Nothing is held at the end: a stop now would warn of no recording.
  EXPECT_TRUE(rig.loop.custody.held().tasks().empty());
  EXPECT_EQ(support::malformedLines(rig.log.records()), std::vector<std::string>{});
}

const std::string kAudio = "ID3\x03\0 recorded audio"s;

std::string largeAudio() {
  std::string bytes(8 << 20, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + i / 4096);
  return bytes;
}

const Scenario kScenarios[] = {
    {.name = "RefusedTwiceWith500ThenAccepted",
     .tasks = {{42, kAudio}},
     .arrange =
         [](Peers& peers) {
           peers.jobs.queueFault("/transcribe", {.status = 500, .body = "down", .contentType = "text/plain"});
           peers.jobs.queueFault("/transcribe", {.status = 500, .body = "down", .contentType = "text/plain"});
         },
     .cycles = {join({{kPoll}, kFetch, refused(500, "down")}),
                join({{kPoll, retrying(42, 2)}, refused(500, "down")}),
                {kPoll, retrying(42, 3), uploaded(42)},
                join({{kPoll}, handedOver(42), kFetch, {kNoMore}})},
     .uploads = {42, 42, 42},
     .delivered = {42}},

    {.name = "RefusedWith500AndABodyThatLooksLikeAnId",
     .tasks = {{42, kAudio}},
     .arrange =
         [](Peers& peers) {
           peers.jobs.queueFault("/transcribe",
                                 {.status = 500, .body = "job-13 not stored: disk full", .contentType = "text/plain"});
         },
     .cycles = {join({{kPoll}, kFetch, refused(500, "job-13 not stored: disk full")}),
                {kPoll, retrying(42, 2), uploaded(42)},
                join({{kPoll}, handedOver(42), kFetch, {kNoMore}})},
     .uploads = {42, 42},
     .delivered = {42}},

    {.name = "ConnectionResetMidUploadThenTheServiceIsBack",
     .tasks = {{42, largeAudio()}},
     .arrange = [](Peers& peers) { peers.relay.resetNext("POST /transcribe ", 256 << 10); },
     .cycles = {join(
                    {{kPoll}, kFetch, {"ERROR Could not request transcription", "ERROR Post \"{url}/transcribe\": *"}}),
                {kPoll, retrying(42, 2), uploaded(42)},
                join({{kPoll}, handedOver(42), kFetch, {kNoMore}})},
     .uploads = {42},
     .delivered = {42},
     .resets = 1},

    {.name = "ReplyBreaksOffAfterTheServiceOpenedTheJob",
     .tasks = {{42, kAudio}},
     .arrange = [](Peers& peers) { peers.jobs.breakNextUploadReply(); },
     .cycles = {join({{kPoll}, kFetch, {"ERROR Could not read response body", "ERROR Post \"{url}/transcribe\": *"}}),
                // Found at the service before its hand-over, the task leaves
                // custody with it: the removed job is not taken for lost later.
                join({{kPoll}, {"INFO Upload already at the STT service id=42"}, handedOver(42), kFetch, {kNoMore}}),
                join({{kPoll}, kFetch, {kNoMore}}), join({{kPoll}, kFetch, {kNoMore}})},
     .uploads = {42},
     .delivered = {42}},

    {.name = "Refused413And400AreGivenUpAtOnce",
     .tasks = {{42, kAudio}, {43, "not audio"}, {44, kAudio}},
     .arrange =
         [](Peers& peers) {
           peers.jobs.queueFault("/transcribe", {.status = 413, .body = "too large", .contentType = "text/plain"});
           peers.jobs.queueFault("/transcribe", {.status = 400, .body = "not audio", .contentType = "text/plain"});
         },
     .cycles = {join({{kPoll}, kFetch, refused(413, "too large"), {givingUp(42, "{dir}/42.mp3", 1, "refused")}}),
                join({{kPoll}, kFetch, refused(400, "not audio"), {givingUp(43, "{dir}/43.mp3", 1, "refused")}}),
                join({{kPoll}, kFetch, {uploaded(44)}}), join({{kPoll}, handedOver(44), kFetch, {kNoMore}})},
     .uploads = {42, 43, 44},
     .delivered = {44}},

    {.name = "Refused408And502AreRetried",
     .tasks = {{42, kAudio}},
     .arrange =
         [](Peers& peers) {
           peers.jobs.queueFault("/transcribe", {.status = 408, .body = "", .contentType = "text/plain"});
           peers.jobs.queueFault("/transcribe", {.status = 502, .body = "bad gateway", .contentType = "text/plain"});
         },
     .cycles = {join({{kPoll}, kFetch, refused(408, "")}),
                join({{kPoll, retrying(42, 2)}, refused(502, "bad gateway")}),
                {kPoll, retrying(42, 3), uploaded(42)},
                join({{kPoll}, handedOver(42), kFetch, {kNoMore}})},
     .uploads = {42, 42, 42},
     .delivered = {42}},

    {.name = "TenFailuresInARowAreGivenUpThenTheNextTaskIsFetched",
     .tasks = {{42, kAudio}, {43, kAudio}},
     .arrange =
         [](Peers& peers) {
           for (int i = 0; i < 10; ++i) {
             peers.jobs.queueFault("/transcribe", {.status = 502, .body = "bad gateway", .contentType = "text/plain"});
           }
         },
     .cycles = {join({{kPoll}, kFetch, refused(502, "bad gateway")}),
                join({{kPoll, retrying(42, 2)}, refused(502, "bad gateway")}),
                join({{kPoll, retrying(42, 3)}, refused(502, "bad gateway")}),
                join({{kPoll, retrying(42, 4)}, refused(502, "bad gateway")}),
                join({{kPoll, retrying(42, 5)}, refused(502, "bad gateway")}),
                join({{kPoll, retrying(42, 6)}, refused(502, "bad gateway")}),
                join({{kPoll, retrying(42, 7)}, refused(502, "bad gateway")}),
                join({{kPoll, retrying(42, 8)}, refused(502, "bad gateway")}),
                join({{kPoll, retrying(42, 9)}, refused(502, "bad gateway")}),
                join({{kPoll, retrying(42, 10)},
                      refused(502, "bad gateway"),
                      {givingUp(42, "{dir}/42.mp3", 10, "attempts")}}),
                join({{kPoll}, kFetch, {uploaded(43)}}), join({{kPoll}, handedOver(43), kFetch, {kNoMore}})},
     .uploads = {42, 42, 42, 42, 42, 42, 42, 42, 42, 42, 43},
     .delivered = {43}},

    {.name = "FileMissingAtFirstIsUploadedOnceItIsThere",
     .tasks = {{.id = 42, .content = kAudio, .present = false}},
     .when = "open {dir}/42.mp3: no such file or directory",
     .act = [](Peers& peers) { peers.dir.write("42.mp3", kAudio); },
     .cycles = {join({{kPoll}, kFetch, {"ERROR open {dir}/42.mp3: no such file or directory"}}),
                {kPoll, retrying(42, 2), uploaded(42)},
                join({{kPoll}, handedOver(42), kFetch, {kNoMore}})},
     // The file appeared between the cycles: the upload holds it.
     .uploads = {42},
     .delivered = {42}},

    {.name = "EmptyFileNameOrOneWithANulIsGivenUpAtOnce",
     .tasks = {{.id = 42, .content = "", .name = "", .present = false},
               {.id = 43, .content = "", .name = "{dir}/missing\\u0000.mp3", .present = false},
               {44, kAudio}},
     .cycles = {join({{kPoll}, kFetch, {"ERROR open : no such file or directory", givingUp(42, "", 1, "bad_name")}}),
                join({{kPoll}, kFetch, {"ERROR *", givingUp(43, "{dir}/missing\0.mp3"s, 1, "bad_name")}}),
                join({{kPoll}, kFetch, {uploaded(44)}}), join({{kPoll}, handedOver(44), kFetch, {kNoMore}})},
     .uploads = {44},
     .delivered = {44}},

};

/// Scenarios whose point is the process's stop: through the binary only.
const Scenario kStopScenarios[] = {
    {.name = "StopWithATaskHeldWarnsBeforeDone",
     .tasks = {{42, kAudio}},
     .arrange =
         [](Peers& peers) {
           peers.jobs.queueFault("/transcribe", {.status = 500, .body = "down", .contentType = "text/plain"});
         },
     .stopWhen = "status 500",
     .cycles = {join({{kPoll}, kFetch, refused(500, "down")})},
     .tail = {"INFO Stopping polling", "WARN Recording not uploaded; re-queue it at the core id=42 file={dir}/42.mp3",
              "INFO Done", "INFO Closing NATS connection"},
     .uploads = {42}},

    {.name = "StopDuringARetryUploadIsServedAfterItWithTheWarning",
     .tasks = {{42, kAudio}},
     .arrange =
         [](Peers& peers) {
           peers.jobs.queueFault("/transcribe", {.status = 500, .body = "down", .contentType = "text/plain"});
           peers.jobs.queueFault("/transcribe", {.status = 502, .body = "still down", .contentType = "text/plain"});
         },
     .gateUpload = 2,
     .when = "Retrying upload",
     .act =
         [](Peers& peers) {
           ASSERT_TRUE(peers.stt.waitForRequests("/transcribe", 2, 30s));
           peers.agent->signal(SIGTERM);
           // The stop waits for the cycle, and the cycle for the upload; the
           // operator is told so while it waits.
           EXPECT_TRUE(peers.agent->waitFor({"INFO", "Stop requested; finishing the current cycle"}, 10s));
           EXPECT_FALSE(peers.agent->waitExit(2s));
           EXPECT_EQ(support::countRecords(peers.agent->log(), {.msg = "Stopping polling"}), 0u);
           peers.gate->open();
         },
     .stopWhen = "",
     .cycles = {join({{kPoll}, kFetch, refused(500, "down")}),
                join({{kPoll, retrying(42, 2), "INFO Stop requested; finishing the current cycle"},
                      refused(502, "still down")})},
     .tail = {"INFO Stopping polling", "WARN Recording not uploaded; re-queue it at the core id=42 file={dir}/42.mp3",
              "INFO Done", "INFO Closing NATS connection"},
     .uploads = {42, 42}},
};

const auto kName = [](const ::testing::TestParamInfo<Scenario>& info) { return std::string(info.param.name); };

/// The scenario that proves the retry wired from the run loop through the
/// binary, end to end.
const Scenario& endToEnd() {
  const auto found = std::ranges::find_if(kScenarios, [](const Scenario& s) {
    return std::string_view(s.name) == "RefusedWith500AndABodyThatLooksLikeAnId";
  });
  return *found;
}

INSTANTIATE_TEST_SUITE_P(Scenarios, UploadRetryCycles, ::testing::ValuesIn(kScenarios), kName);
INSTANTIATE_TEST_SUITE_P(Scenarios, UploadRetry, ::testing::Values(endToEnd(), kStopScenarios[0], kStopScenarios[1]),
                         kName);

}  // namespace
