// Held tasks across a restart of the real binary, with a state file: a
// SIGKILL while an upload is under way, a SIGKILL after the service took the
// upload but before the agent heard of it, a stop with a task held. Each
// recording reaches the core once, and is uploaded at most once while the
// service lists it. Also the start-up faults of the state file.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nats/nats.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cmd/agent/core_rpc.h"
#include "tests/support/agent_process.h"
#include "tests/support/agent_rig.h"
#include "tests/support/core_texts.h"
#include "tests/support/state_text.h"
#include "tests/support/stt_jobs.h"

namespace {

using namespace std::chrono_literals;

const std::string kTask{agent::kTaskSubject};
const std::string kHandOver{agent::kHandOverSubject};

std::string contentOf(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

/// Holds one request back until opened (by default the first upload); every
/// other one goes through.
class RequestGate {
 public:
  /// Holds the `nth` request to `path` instead.
  void hold(std::string path, int nth) {
    std::lock_guard lock(mutex_);
    path_ = std::move(path);
    nth_ = nth;
  }
  void onRequest(const support::RecordedRequest& request) {
    std::unique_lock lock(mutex_);
    if (request.path != path_) return;
    if (++seen_ != nth_) return;
    arrived_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return open_; });
    passed_ = true;
    changed_.notify_all();
  }
  bool waitArrived(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [this] { return arrived_; });
  }
  /// Lets any held upload go on, without waiting for it.
  void release() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    changed_.notify_all();
  }
  /// Lets the held upload go on, and waits until it has left the gate.
  void open() {
    std::unique_lock lock(mutex_);
    open_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return passed_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string path_ = "/transcribe";
  int nth_ = 1;
  int seen_ = 0;
  bool arrived_ = false;
  bool open_ = false;
  bool passed_ = false;
};

/// The rig's agent with a state file in its folder, and a second run of it.
class HeldAcrossRestart : public ::testing::Test {
 protected:
  /// Declared before the rig: the service's observer uses it.
  RequestGate gate;
  support::AgentRig rig{support::SttPeer::JobBook};
  std::string statePath = (rig.dir.path() / "agent.json").string();
  std::string audio = rig.dir.write("42.mp3", "ID3 forty-two").string();

  void SetUp() override {
    rig.dir.write("held.yml", rig.config() + fmt::format("state:\n  file: {}\n", statePath));
    rig.core.setReply(kHandOver, "[1,null]");
  }
  /// A test that failed early must not leave an upload at the gate: the
  /// service could not stop.
  void TearDown() override { gate.release(); }
  /// The core hands out recording 42 once, then has nothing left.
  void handOutOneTask() {
    rig.core.queueReply(kTask, support::taskReply(42, audio));
    rig.core.setReply(kTask, "[-8,null]");
  }
  support::AgentProcess& startFirst() { return rig.start({}, {"held.yml"}); }
  /// A state file of the first version holding recording 42, held.
  std::string firstVersionWith(int attempts) const {
    return fmt::format(R"({{"version":1,"tasks":[{{"id":42,"filename":"{}","attempts":{}}}]}})"
                       "\n",
                       audio, attempts);
  }
  /// The state file holding recording 42, held, as stateWithoutRandom shows it.
  std::string stateWith(int attempts) const {
    return fmt::format(R"({{"version":2,"inbox":"_INBOX.*","tasks":[)"
                       R"({{"id":42,"filename":"{}","attempts":{},"failed_jobs":0,"since":"*"}}]}})"
                       "\n",
                       audio, attempts);
  }
  /// The state file holding recording 42 at the service as job-42.
  std::string stateAtService() const {
    return fmt::format(R"({{"version":2,"inbox":"_INBOX.*","tasks":[)"
                       R"({{"id":42,"filename":"{}","attempts":0,"job":"job-42","failed_jobs":0,"since":"*"}}]}})"
                       "\n",
                       audio);
  }
  /// The state file once no task is in custody.
  static constexpr const char* kEmpty = "{\"version\":2,\"inbox\":\"_INBOX.*\",\"tasks\":[]}\n";
  std::string state() const { return support::stateWithoutRandom(contentOf(statePath)); }

  /// Starts the agent; the core answers its first task request with
  /// recording 42 7 s late, 2 s after the request's time-out, while the next
  /// cycle's poll is held at the gate. Returns once the answer has gone out.
  void startWithALateAnswerDuringTheNextPoll(support::AgentProcess*& agent) {
    // A listener on every reply subject, to see the late answer go out.
    natsConnection* nc = nullptr;
    natsSubscription* replies = nullptr;
    ASSERT_EQ(natsConnection_ConnectTo(&nc, rig.broker.url().c_str()), NATS_OK);
    const std::unique_ptr<natsConnection, void (*)(natsConnection*)> ownConnection(nc, natsConnection_Destroy);
    ASSERT_EQ(natsConnection_SubscribeSync(&replies, nc, "_INBOX.>"), NATS_OK);
    const std::unique_ptr<natsSubscription, void (*)(natsSubscription*)> ownReplies(replies, natsSubscription_Destroy);
    ASSERT_EQ(natsConnection_Flush(nc), NATS_OK);

    rig.core.queueReply(kTask, support::taskReply(42, audio), 7s);
    rig.core.setReply(kTask, "[-8,null]");
    gate.hold("/poll_all", 2);
    rig.jobs().setObserver([this](const support::RecordedRequest& r) { gate.onRequest(r); });
    agent = &startFirst();
    ASSERT_TRUE(gate.waitArrived(60s));
    natsMsg* reply = nullptr;
    ASSERT_EQ(natsSubscription_NextMsg(&reply, replies, 30000), NATS_OK);
    const std::string answer(natsMsg_GetData(reply), static_cast<std::size_t>(natsMsg_GetDataLength(reply)));
    natsMsg_Destroy(reply);
    ASSERT_NE(answer.find("42.mp3"), std::string::npos) << answer;
  }

  /// Runs the agent again until recording 42 has reached the core, then stops it.
  std::vector<support::LogRecord> runAgainUntilDelivered() {
    support::AgentProcess again({"held.yml"}, rig.dir.path().string());
    // The service finishes recording 42's job once it holds one.
    EXPECT_TRUE(rig.jobs().waitForUploads(1, 60s));
    rig.jobs().finishAll();
    const bool delivered = rig.core.waitForRequests(kHandOver, 1, 60s);
    if (delivered) {
      // Until the job is removed, so that the agent is quiet when it stops.
      for (int i = 0; i < 600 && rig.jobs().removed().empty(); ++i) {
        if (again.waitFor({"INFO", "Transcription processed and handed over, clearing 1 transcriptions"}, 100ms)) break;
      }
    }
    again.signal(SIGTERM);
    EXPECT_EQ(again.waitExit(15s), 0);
    std::string lines;
    for (const auto& r : again.log()) lines += r.line + "\n";
    EXPECT_TRUE(delivered) << "recording 42 never reached the core; the second run's log:\n" << lines;
    return again.log();
  }
};

std::vector<std::string> linesOf(const std::vector<support::LogRecord>& log, const std::string& msg) {
  std::vector<std::string> lines;
  for (const auto& r : log) {
    if (r.msg == msg) lines.push_back(r.line.substr(r.line.find(" level=") + 1));
  }
  return lines;
}

TEST_F(HeldAcrossRestart, KilledWhileUploadingTheTaskGoesUpAtTheNextStart) {
  rig.jobs().setObserver([this](const support::RecordedRequest& r) { gate.onRequest(r); });
  // The upload held at the gate is refused: the service never takes it.
  rig.jobs().queueFault("/transcribe", {.status = 503, .body = "down", .contentType = "text/plain"});
  handOutOneTask();
  auto& first = startFirst();
  ASSERT_TRUE(gate.waitArrived(60s));
  // In the file before the upload started.
  EXPECT_EQ(state(), stateWith(0));
  first.signal(SIGKILL);
  ASSERT_EQ(first.waitExit(15s), 128 + SIGKILL);
  gate.open();

  const auto log = runAgainUntilDelivered();

  EXPECT_EQ(linesOf(log, "Resuming held task"),
            (std::vector<std::string>{"level=INFO msg=\"Resuming held task\" id=42 file=" + audio + " attempts=0"}));
  EXPECT_EQ(linesOf(log, "Uploading held task"),
            (std::vector<std::string>{"level=INFO msg=\"Uploading held task\" id=42 file=" + audio + " attempt=1"}));
  EXPECT_EQ(rig.jobs().uploads(), (std::map<std::string, int>{{"42", 1}}));
  EXPECT_EQ(rig.core.requests(kHandOver).size(), 1u);
  EXPECT_EQ(rig.core.requests(kTask).size(), 2u) << "one before the kill, one after the task went up";
  EXPECT_EQ(state(), kEmpty);
}

TEST_F(HeldAcrossRestart, KilledAfterTheServiceTookTheUploadItIsNotUploadedAgain) {
  rig.jobs().setObserver([this](const support::RecordedRequest& r) { gate.onRequest(r); });
  handOutOneTask();
  auto& first = startFirst();
  ASSERT_TRUE(gate.waitArrived(60s));
  first.signal(SIGKILL);
  ASSERT_EQ(first.waitExit(15s), 128 + SIGKILL);
  // The service takes the upload; the agent is no longer there to hear it.
  gate.open();
  ASSERT_TRUE(rig.jobs().waitForUploads(1, 10s));
  EXPECT_EQ(state(), stateWith(0));

  const auto log = runAgainUntilDelivered();

  EXPECT_EQ(linesOf(log, "Resuming held task").size(), 1u);
  EXPECT_EQ(linesOf(log, "Upload already at the STT service"),
            (std::vector<std::string>{"level=INFO msg=\"Upload already at the STT service\" id=42"}));
  EXPECT_TRUE(linesOf(log, "Uploading held task").empty());
  EXPECT_EQ(rig.jobs().uploads(), (std::map<std::string, int>{{"42", 1}}));
  EXPECT_EQ(rig.core.requests(kHandOver).size(), 1u);
  EXPECT_EQ(state(), kEmpty);
}

TEST_F(HeldAcrossRestart, AStopKeepsTheHeldTaskForTheNextStart) {
  rig.jobs().queueFault("/transcribe", {.status = 503, .body = "busy", .contentType = "text/plain"});
  handOutOneTask();
  auto& first = startFirst();
  ASSERT_TRUE(first.waitFor({"ERROR", "Could not request transcription"}, 60s));
  EXPECT_EQ(rig.stop(), 0);
  const auto stopped = first.log();
  EXPECT_EQ(linesOf(stopped, "Held task kept for the next start"),
            (std::vector<std::string>{"level=INFO msg=\"Held task kept for the next start\" id=42 file=" + audio}));
  EXPECT_TRUE(linesOf(stopped, "Recording not uploaded; re-queue it at the core").empty());
  EXPECT_EQ(state(), stateWith(1));

  const auto log = runAgainUntilDelivered();

  EXPECT_EQ(linesOf(log, "Resuming held task"),
            (std::vector<std::string>{"level=INFO msg=\"Resuming held task\" id=42 file=" + audio + " attempts=1"}));
  EXPECT_EQ(linesOf(log, "Retrying upload"),
            (std::vector<std::string>{"level=INFO msg=\"Retrying upload\" id=42 file=" + audio + " attempt=2"}));
  // Read before the first cycle, after the configuration.
  const auto at = [&log](const std::string& msg) {
    return std::ranges::find_if(log, [&msg](const support::LogRecord& r) { return r.msg == msg; }) - log.begin();
  };
  EXPECT_LT(at("Configuration loaded"), at("Resuming held task"));
  EXPECT_LT(at("Resuming held task"), at("Checking results"));
  // The first attempt was refused: the service booked only the second.
  EXPECT_EQ(rig.jobs().uploads(), (std::map<std::string, int>{{"42", 1}}));
  EXPECT_EQ(rig.core.requests(kHandOver).size(), 1u);
}

TEST_F(HeldAcrossRestart, ATaskAnsweredWhileTheLastCycleRanIsKeptAtTheStop) {
  support::AgentProcess* started = nullptr;
  ASSERT_NO_FATAL_FAILURE(startWithALateAnswerDuringTheNextPoll(started));
  auto& agent = *started;

  // Stopped before that cycle ends, the agent still holds the task and keeps it.
  agent.signal(SIGTERM);
  gate.release();
  ASSERT_EQ(agent.waitExit(15s), 0);
  const auto log = agent.log();
  EXPECT_EQ(linesOf(log, "Task answered late; holding it"),
            (std::vector<std::string>{"level=INFO msg=\"Task answered late; holding it\" id=42 file=" + audio}));
  EXPECT_EQ(linesOf(log, "Held task kept for the next start"),
            (std::vector<std::string>{"level=INFO msg=\"Held task kept for the next start\" id=42 file=" + audio}));
  EXPECT_EQ(state(), stateWith(0));
  // Kept in the state file, the answer needs its own file no more.
  EXPECT_FALSE(std::filesystem::exists(statePath + ".late-1"));
  EXPECT_TRUE(rig.jobs().uploads().empty());
}

TEST_F(HeldAcrossRestart, ATaskAnsweredWhileTheLastCycleRanSurvivesASigkill) {
  support::AgentProcess* started = nullptr;
  ASSERT_NO_FATAL_FAILURE(startWithALateAnswerDuringTheNextPoll(started));
  auto& first = *started;

  // Killed once the agent has read the answer (and kept it beside the state
  // file), before that cycle ends and it takes the task.
  const std::filesystem::path kept = statePath + ".late-1";
  for (int i = 0; i < 500 && !std::filesystem::exists(kept); ++i) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(std::filesystem::exists(kept));
  first.signal(SIGKILL);
  ASSERT_EQ(first.waitExit(15s), 128 + SIGKILL);
  gate.release();
  EXPECT_TRUE(linesOf(first.log(), "Task answered late; holding it").empty());

  const auto log = runAgainUntilDelivered();

  EXPECT_EQ(linesOf(log, "Task answered late; holding it"),
            (std::vector<std::string>{"level=INFO msg=\"Task answered late; holding it\" id=42 file=" + audio}));
  EXPECT_EQ(linesOf(log, "Uploading held task"),
            (std::vector<std::string>{"level=INFO msg=\"Uploading held task\" id=42 file=" + audio + " attempt=1"}));
  EXPECT_EQ(rig.jobs().uploads(), (std::map<std::string, int>{{"42", 1}}));
  EXPECT_EQ(rig.core.requests(kHandOver).size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(kept));
  EXPECT_EQ(state(), kEmpty);
}

TEST_F(HeldAcrossRestart, RepliesKeptByAnEarlierRunAreTakenOnceEach) {
  // What a run killed at the worst moment leaves: task 42 in the state file
  // and still in the spool, a refusal, a second task, a write it did not finish.
  const std::string audio43 = rig.dir.write("43.mp3", "ID3 forty-three").string();
  rig.dir.write("agent.json", firstVersionWith(1));
  rig.dir.write("agent.json.late-1", support::taskReply(42, audio));
  rig.dir.write("agent.json.late-2", "[-8,null]");
  rig.dir.write("agent.json.late-3", support::taskReply(43, audio43));
  rig.dir.write("agent.json.late-4.tmp", support::taskReply(44, audio));
  rig.core.setReply(kTask, "[-8,null]");

  auto& agent = startFirst();
  // One job at a time: 42 first, then 43.
  for (std::size_t n : {1u, 2u}) {
    ASSERT_TRUE(rig.jobs().waitForUploads(n, 60s));
    rig.jobs().finishAll();
    ASSERT_TRUE(rig.core.waitForRequests(kHandOver, n, 60s));
  }
  EXPECT_EQ(rig.stop(), 0);

  const auto log = agent.log();
  EXPECT_EQ(linesOf(log, "Resuming held task"),
            (std::vector<std::string>{"level=INFO msg=\"Resuming held task\" id=42 file=" + audio + " attempts=1"}));
  EXPECT_EQ(linesOf(log, "Task answered late; holding it"),
            (std::vector<std::string>{"level=INFO msg=\"Task answered late; holding it\" id=43 file=" + audio43}));
  EXPECT_EQ(rig.jobs().uploads(), (std::map<std::string, int>{{"42", 1}, {"43", 1}}));
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(rig.dir.path())) {
    if (entry.path().filename().string().starts_with("agent.json.late-")) left.push_back(entry.path().filename());
  }
  EXPECT_TRUE(left.empty()) << left.front();
  EXPECT_EQ(state(), kEmpty);
}

TEST_F(HeldAcrossRestart, WithoutAStateFileAStopStillWarns) {
  rig.jobs().queueFault("/transcribe", {.status = 503, .body = "busy", .contentType = "text/plain"});
  handOutOneTask();
  auto& agent = rig.start();
  ASSERT_TRUE(agent.waitFor({"ERROR", "Could not request transcription"}, 60s));
  EXPECT_EQ(rig.stop(), 0);
  EXPECT_EQ(linesOf(agent.log(), "Recording not uploaded; re-queue it at the core"),
            (std::vector<std::string>{"level=WARN msg=\"Recording not uploaded; re-queue it at the core\" id=42 file=" +
                                      audio}));
  EXPECT_TRUE(linesOf(agent.log(), "Held task kept for the next start").empty());
}

TEST_F(HeldAcrossRestart, AFailedWriteIsLoggedAndTriedAgainWhileTheAgentGoesOn) {
  // A folder in the way of the temporary file: every write fails until it goes.
  std::filesystem::create_directory(statePath + ".tmp");
  handOutOneTask();
  auto& agent = startFirst();
  const std::string error = "open " + statePath + ".tmp: is a directory";
  // At the start (the new inbox), again as the first cycle starts, when the
  // task is taken, and when its upload has gone through.
  ASSERT_TRUE(agent.waitFor({"ERROR", error}, 60s, 4));
  ASSERT_TRUE(rig.jobs().waitForUploads(1, 60s));
  std::filesystem::remove(statePath + ".tmp");
  // The next cycle to start writes, before its poll, what the agent holds
  // now: the task at the service.
  const auto cycles = std::ranges::count_if(agent.log(), [](const auto& r) { return r.msg == "Checking results"; });
  ASSERT_TRUE(agent.waitFor({"DEBUG", "Checking results"}, 60s, static_cast<std::size_t>(cycles) + 1));
  EXPECT_EQ(rig.stop(), 0);
  EXPECT_EQ(state(), stateAtService());
  EXPECT_EQ(rig.jobs().uploads(), (std::map<std::string, int>{{"42", 1}}));
}

TEST_F(HeldAcrossRestart, AnUnparseableFileIsKeptAsideAndTheAgentRuns) {
  rig.dir.write("agent.json", "{\"version\":1,\"tasks\":[{\"id\":4");
  rig.core.setReply(kTask, "[-8,null]");
  auto& agent = startFirst();
  ASSERT_TRUE(agent.waitFor({"DEBUG", "VEK has no more recordings to transcribe"}, 60s));
  EXPECT_EQ(rig.stop(), 0);

  std::vector<std::filesystem::path> aside;
  for (const auto& entry : std::filesystem::directory_iterator(rig.dir.path())) {
    if (entry.path().filename().string().starts_with("agent.json.unreadable-")) aside.push_back(entry.path());
  }
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(contentOf(aside[0]), "{\"version\":1,\"tasks\":[{\"id\":4");
  const auto log = agent.log();
  const auto error = std::ranges::find_if(log, [](const auto& r) { return r.level == "ERROR"; });
  ASSERT_NE(error, log.end());
  EXPECT_EQ(error->msg, "State file unreadable; kept as " + aside[0].string());
  EXPECT_EQ(error->attr("error"), "unexpected end of JSON input");
  EXPECT_TRUE(linesOf(log, "Resuming held task").empty());
}

TEST_F(HeldAcrossRestart, AFileThatCannotBeKeptStopsTheStartLikeAConfigurationError) {
  const std::string underFile = rig.dir.write("plain", "a regular file").string() + "/agent.json";
  struct Case {
    const char* name;
    std::string yml;
    std::string error;
  } cases[] = {
      {"in use by another agent", "held.yml", "state.file " + statePath + ": in use by another agent"},
      // A folder that is a regular file: what permission bits cannot show to root.
      {"a folder that cannot hold it", "under-file.yml",
       "state.file " + underFile + ": open " + underFile + ".lock: not a directory"},
  };
  rig.dir.write("under-file.yml", rig.config() + fmt::format("state:\n  file: {}\n", underFile));
  rig.core.setReply(kTask, "[-8,null]");
  auto& holder = startFirst();
  ASSERT_TRUE(holder.waitFor({"INFO", "Connected to NATS"}, 30s));

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    support::AgentProcess second({c.yml}, rig.dir.path().string());
    EXPECT_EQ(second.waitExit(30s), 0);
    const auto log = second.log();
    EXPECT_EQ(linesOf(log, c.error), (std::vector<std::string>{"level=ERROR msg=\"" + c.error + "\""}));
    EXPECT_TRUE(linesOf(log, "Configuration loaded").empty());
    EXPECT_TRUE(linesOf(log, "Connecting to NATS on 127.0.0.1:" + std::to_string(rig.broker.port())).empty());
  }
  // The first agent keeps its file.
  EXPECT_EQ(rig.stop(), 0);
}

TEST_F(HeldAcrossRestart, ALockFileRemovedWhileRunningIsTakenAgainAndKeepsASecondAgentOut) {
  rig.core.setReply(kTask, "[-8,null]");
  auto& first = startFirst();
  ASSERT_TRUE(rig.core.waitForRequests(kTask, 1, 30s));
  ASSERT_TRUE(std::filesystem::remove(statePath + ".lock"));
  ASSERT_TRUE(first.waitFor({"ERROR", "State file lock lost; taken again"}, 30s));
  EXPECT_EQ(linesOf(first.log(), "State file lock lost; taken again"),
            (std::vector<std::string>{"level=ERROR msg=\"State file lock lost; taken again\" file=" + statePath}));

  support::AgentProcess second({"held.yml"}, rig.dir.path().string());
  EXPECT_EQ(second.waitExit(30s), 0);
  const std::string inUse = "state.file " + statePath + ": in use by another agent";
  EXPECT_EQ(linesOf(second.log(), inUse), (std::vector<std::string>{"level=ERROR msg=\"" + inUse + "\""}));
  EXPECT_EQ(rig.stop(), 0);
}

TEST_F(HeldAcrossRestart, AnAgentWhoseLockAnotherTookStopsAtItsNextCycle) {
  rig.core.setReply(kTask, "[-8,null]");
  auto& first = startFirst();
  ASSERT_TRUE(rig.core.waitForRequests(kTask, 1, 30s));
  // Between two cycles the lock file goes and another process takes a new one.
  ASSERT_TRUE(std::filesystem::remove(statePath + ".lock"));
  const int other = ::open((statePath + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(other, 0);
  ASSERT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);

  EXPECT_EQ(first.waitExit(30s), 0);
  ::close(other);
  const auto log = first.log();
  const std::string inUse = "state.file " + statePath + ": in use by another agent";
  EXPECT_TRUE(support::containsInOrder(log, {{"ERROR", inUse}, {"INFO", "Done"}}));
  EXPECT_TRUE(linesOf(log, "State file lock lost; taken again").empty());
}

}  // namespace
