// Custody until the hand-over, through the real binary: a task stays the
// agent's while its job is at the STT service, so a job the service loses or
// fails is uploaded again, a stop or a SIGKILL keeps it for the next start,
// and every recording reaches the core once. Also what the state file costs
// on the ordinary road, and a file of the first version taken over.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cmd/agent/core_rpc.h"
#include "tests/support/agent_process.h"
#include "tests/support/agent_rig.h"
#include "tests/support/core_texts.h"
#include "tests/support/nats_server.h"
#include "tests/support/state_text.h"
#include "tests/support/stt_jobs.h"

namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

const std::string kTask{agent::kTaskSubject};
const std::string kHandOver{agent::kHandOverSubject};
constexpr auto kLong = 60s;

std::string contentOf(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

/// The inbox the state file's text names.
std::string inboxOf(const std::string& text) {
  static const std::regex inbox(R"re("inbox":"(_INBOX\.[0-9a-f]{32})")re");
  std::smatch found;
  return std::regex_search(text, found, inbox) ? found[1].str() : "(none)";
}

/// The records of `log` with the message `msg`, from their level on.
Lines linesOf(const std::vector<support::LogRecord>& log, const std::string& msg) {
  Lines lines;
  for (const auto& r : log) {
    if (r.msg == msg) lines.push_back(r.line.substr(r.line.find(" level=") + 1));
  }
  return lines;
}

std::size_t cyclesIn(const std::vector<support::LogRecord>& log) {
  return static_cast<std::size_t>(
      std::ranges::count_if(log, [](const auto& r) { return r.msg == "Checking results"; }));
}

/// Waits until the agent has started `more` cycles beyond those it has logged.
bool waitCycles(support::AgentProcess& agent, std::size_t more) {
  return agent.waitFor({"DEBUG", "Checking results"}, kLong, cyclesIn(agent.log()) + more);
}

/// The value of the sample `series` in the agent's /metrics on `port`;
/// "(absent)" when it is not there, "(no answer)" when the agent did not answer.
std::string sample(int port, const std::string& series) {
  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(5s);
  client.set_read_timeout(5s);
  const auto res = client.Get("/metrics");
  if (!res || res->status != 200) return "(no answer)";
  std::istringstream lines(res->body);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with(series + " ")) return line.substr(series.size() + 1);
  }
  return "(absent)";
}

const std::string kGivenUpFailedJob = R"(transcription_agent_tasks_given_up_total{reason="failed_job"})";
const std::string kAgainFailedJob = R"(transcription_agent_uploads_again_total{cause="failed_job"})";
const std::string kAgainVanished = R"(transcription_agent_uploads_again_total{cause="vanished"})";
const std::string kHeld = R"(transcription_agent_tasks_in_custody{state="held"})";
const std::string kAtService = R"(transcription_agent_tasks_in_custody{state="at_service"})";
const std::string kStateWrites = R"(transcription_agent_state_file_writes_total{file="state",outcome="ok"})";
const std::string kStateWritesFailed = R"(transcription_agent_state_file_writes_total{file="state",outcome="failed"})";

/// Holds the first poll of a run until opened, so a test can look at what
/// the start left before any cycle changes it.
class FirstPollGate {
 public:
  void onRequest(const support::RecordedRequest& request) {
    std::unique_lock lock(mutex_);
    if (request.path != "/poll_all" || std::exchange(seen_, true)) return;
    arrived_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return open_; });
  }
  bool waitArrived() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kLong, [this] { return arrived_; });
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
  bool seen_ = false;
  bool arrived_ = false;
  bool open_ = false;
};

/// The rig's agent over a service with a book of jobs, with a state file and
/// metrics when asked; the core answers every hand-over.
class Custody : public ::testing::Test {
 protected:
  /// Declared before the rig: the service's observer uses it.
  FirstPollGate gate;
  support::AgentRig rig{support::SttPeer::JobBook};
  std::string statePath = (rig.dir.path() / "agent.json").string();
  int metricsPort = 0;

  void SetUp() override { rig.core.setReply(kHandOver, "[1,null]"); }
  void TearDown() override { gate.open(); }

  std::string audio(int id) { return rig.dir.write(fmt::format("{}.mp3", id), fmt::format("ID3 {}", id)).string(); }
  /// The core hands out these recordings in order, then has none left.
  void handOut(const std::vector<int>& ids) {
    for (const int id : ids) rig.core.queueReply(kTask, support::taskReply(id, audio(id)));
    rig.core.setReply(kTask, "[-8,null]");
  }
  /// Writes `name`: the rig's configuration with `sttKeys`, metrics on a free
  /// port (metricsPort), and the state file when `stateFile`.
  std::string writeConfig(const std::string& name, const std::string& sttKeys, bool stateFile) {
    metricsPort = support::freePort();
    std::string yml = rig.config() + sttKeys + fmt::format("metrics:\n  listen: 127.0.0.1:{}\n", metricsPort);
    if (stateFile) yml += fmt::format("state:\n  file: {}\n", statePath);
    rig.dir.write(name, yml);
    return name;
  }
  support::AgentProcess& start(const std::string& sttKeys = {}, bool stateFile = true) {
    return rig.start({}, {writeConfig("custody.yml", sttKeys, stateFile)});
  }
  /// The hand-overs the core received for recording `id`.
  std::size_t handOversOf(int id) const {
    const std::string prefix = fmt::format(R"([["{}",)", id);
    const auto all = rig.core.requests(kHandOver);
    return static_cast<std::size_t>(std::ranges::count_if(all, [&](const auto& p) { return p.starts_with(prefix); }));
  }
  /// Waits until the state file's text holds `text`.
  bool waitForState(const std::string& text) {
    for (int i = 0; i < 600; ++i) {
      if (contentOf(statePath).find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }
  /// Waits until `agent` has handed `count` transcriptions over in all, had
  /// them removed, and run two more cycles, in which a second hand-over of
  /// any of them would have shown.
  void settle(support::AgentProcess& agent, std::size_t count) {
    ASSERT_TRUE(rig.core.waitForRequests(kHandOver, count, kLong));
    ASSERT_TRUE(agent.waitForLog(
        [](const auto& log) {
          return std::ranges::any_of(
              log, [](const auto& r) { return r.msg.starts_with("Transcription processed and handed over"); });
        },
        kLong));
    ASSERT_TRUE(waitCycles(agent, 2));
  }
};

TEST_F(Custody, AJobTheServiceLosesAfterListingItIsUploadedAgainAndHandedOverOnce) {
  handOut({42});
  auto& agent = start({}, false);
  ASSERT_TRUE(rig.jobs().waitForUploads(1, kLong));
  // Listed once as waiting, then lost.
  ASSERT_TRUE(agent.waitForLog(
      [](const auto& log) {
        return std::ranges::any_of(
            log, [](const auto& r) { return r.msg.find(R"("id":"job-42","status":2)") != std::string::npos; });
      },
      kLong));
  rig.jobs().forget("42");
  ASSERT_TRUE(rig.jobs().waitForUploads(2, kLong)) << "the lost job was not uploaded again";
  rig.jobs().finish("42");
  ASSERT_NO_FATAL_FAILURE(settle(agent, 1));
  EXPECT_EQ(sample(metricsPort, kAgainVanished), "1");
  EXPECT_EQ(rig.stop(), 0);

  const auto log = agent.log();
  const std::string file = (rig.dir.path() / "42.mp3").string();
  EXPECT_EQ(
      linesOf(log, "Job vanished from the STT service; uploading again"),
      Lines{"level=WARN msg=\"Job vanished from the STT service; uploading again\" id=42 job=job-42 file=" + file});
  EXPECT_EQ(linesOf(log, "Uploading held task"),
            Lines{"level=INFO msg=\"Uploading held task\" id=42 file=" + file + " attempt=1"});
  EXPECT_TRUE(support::containsInOrder(
      log, {{"WARN", "Job vanished from the STT service; uploading again"}, {"INFO", "Uploading held task"}}));
  EXPECT_TRUE(linesOf(log, "Giving up upload; re-queue the recording at the core").empty());
  EXPECT_EQ(rig.jobs().uploads(), (std::map<std::string, int>{{"42", 2}}));
  EXPECT_EQ(handOversOf(42), 1u);
  EXPECT_EQ(rig.core.requests(kHandOver).size(), 1u);
}

TEST_F(Custody, AServiceRestartedWithoutItsJobsWhileTheAgentWasKilledLosesNoRecording) {
  handOut({41, 42, 43});
  const std::string threeJobs = "  max_jobs: 3\n";
  auto& first = start(threeJobs);
  ASSERT_TRUE(rig.jobs().waitForUploads(3, kLong));
  // 41 reaches the core before the kill; 42 and 43 are at the service.
  rig.jobs().finish("41");
  ASSERT_TRUE(rig.core.waitForRequests(kHandOver, 1, kLong));
  ASSERT_TRUE(waitForState(R"("tasks":[{"id":42,)"));
  EXPECT_EQ(support::stateWithoutRandom(contentOf(statePath)),
            fmt::format(R"({{"version":2,"inbox":"_INBOX.*","tasks":[)"
                        R"({{"id":42,"filename":"{}","attempts":0,"job":"job-42","failed_jobs":0,"since":"*"}},)"
                        R"({{"id":43,"filename":"{}","attempts":0,"job":"job-43","failed_jobs":0,"since":"*"}}]}})"
                        "\n",
                        audio(42), audio(43)));
  first.signal(SIGKILL);
  ASSERT_EQ(first.waitExit(15s), 128 + SIGKILL);
  rig.jobs().forgetAll();

  support::AgentProcess again({writeConfig("again.yml", threeJobs, true)}, rig.dir.path().string());
  ASSERT_TRUE(rig.jobs().waitForUploads(5, kLong)) << "the lost jobs were not uploaded again";
  rig.jobs().finishAll();
  ASSERT_NO_FATAL_FAILURE(settle(again, 3));
  again.signal(SIGTERM);
  EXPECT_EQ(again.waitExit(15s), 0);

  const auto log = again.log();
  EXPECT_EQ(linesOf(log, "Resuming task at the STT service"),
            (Lines{"level=INFO msg=\"Resuming task at the STT service\" id=42 job=job-42 file=" + audio(42),
                   "level=INFO msg=\"Resuming task at the STT service\" id=43 job=job-43 file=" + audio(43)}));
  EXPECT_EQ(linesOf(log, "Job vanished from the STT service; uploading again").size(), 2u);
  for (const int id : {41, 42, 43}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(handOversOf(id), 1u);
  }
  EXPECT_EQ(rig.core.requests(kHandOver).size(), 3u);
  EXPECT_EQ(rig.jobs().uploads(), (std::map<std::string, int>{{"41", 1}, {"42", 2}, {"43", 2}}));
  EXPECT_EQ(support::stateWithoutRandom(contentOf(statePath)), R"({"version":2,"inbox":"_INBOX.*","tasks":[]})"
                                                               "\n");
}

TEST_F(Custody, AFailedJobIsUploadedAgainAsOftenAsAllowedThenGivenUp) {
  struct Case {
    const char* name;
    int failures;
  } cases[] = {{"fails twice, then done", 2}, {"fails three times", 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A rig of its own for each case.
    support::AgentRig own{support::SttPeer::JobBook};
    own.core.setReply(kHandOver, "[1,null]");
    const std::string file = own.dir.write("42.mp3", "ID3 42").string();
    own.core.queueReply(kTask, support::taskReply(42, file));
    own.core.setReply(kTask, "[-8,null]");
    const int port = support::freePort();
    own.dir.write("retries.yml",
                  own.config() + "  failed_job_retries: 2\n" + fmt::format("metrics:\n  listen: 127.0.0.1:{}\n", port));
    auto& agent = own.start({}, {"retries.yml"});

    for (int n = 1; n <= c.failures; ++n) {
      ASSERT_TRUE(own.jobs().waitForUploads(static_cast<std::size_t>(n), kLong)) << "upload " << n;
      own.jobs().fail("42");
    }
    if (c.failures <= 2) {
      ASSERT_TRUE(own.jobs().waitForUploads(static_cast<std::size_t>(c.failures) + 1, kLong));
      own.jobs().finish("42");
      ASSERT_TRUE(own.core.waitForRequests(kHandOver, 1, kLong));
    } else {
      ASSERT_TRUE(agent.waitFor({"ERROR", "Giving up upload; re-queue the recording at the core"}, kLong));
    }
    ASSERT_TRUE(waitCycles(agent, 2));
    const std::string givenUp = sample(port, kGivenUpFailedJob);
    const std::string again = sample(port, kAgainFailedJob);
    const std::string atService = sample(port, kAtService);
    EXPECT_EQ(own.stop(), 0);

    const auto log = agent.log();
    EXPECT_EQ(linesOf(log, "Uploading again after a failed transcription"),
              (Lines{"level=INFO msg=\"Uploading again after a failed transcription\" id=42 job=job-42 retry=1",
                     "level=INFO msg=\"Uploading again after a failed transcription\" id=42 job=job-42-2 retry=2"}));
    EXPECT_EQ(linesOf(log, "Uploading held task"),
              (Lines{"level=INFO msg=\"Uploading held task\" id=42 file=" + file + " attempt=1",
                     "level=INFO msg=\"Uploading held task\" id=42 file=" + file + " attempt=1"}));
    EXPECT_EQ(own.jobs().uploads(), (std::map<std::string, int>{{"42", 3}}));
    EXPECT_EQ(again, "2");
    EXPECT_EQ(atService, "0");
    if (c.failures <= 2) {
      EXPECT_EQ(own.core.requests(kHandOver).size(), 1u);
      EXPECT_TRUE(linesOf(log, "Giving up upload; re-queue the recording at the core").empty());
      EXPECT_EQ(givenUp, "0");
    } else {
      EXPECT_TRUE(own.core.requests(kHandOver).empty());
      EXPECT_EQ(linesOf(log, "Giving up upload; re-queue the recording at the core"),
                Lines{"level=ERROR msg=\"Giving up upload; re-queue the recording at the core\" id=42 file=" + file +
                      " attempts=0 reason=failed_job"});
      EXPECT_EQ(givenUp, "1");
    }
  }
}

TEST_F(Custody, WithoutRetriesAFailedJobEndsCustodyWithNoRecordButTheService) {
  handOut({42});
  auto& agent = start({}, false);
  ASSERT_TRUE(agent.waitFor({"DEBUG", "Transcription of file " + audio(42) + " requested with id job-42\n"}, kLong));
  EXPECT_EQ(sample(metricsPort, kAtService), "1");
  rig.jobs().fail("42");
  ASSERT_TRUE(agent.waitFor({"WARN", "Transcription resulted with error"}, kLong));
  ASSERT_TRUE(waitCycles(agent, 2));
  EXPECT_EQ(sample(metricsPort, kGivenUpFailedJob), "1");
  EXPECT_EQ(sample(metricsPort, kAgainFailedJob), "0");
  EXPECT_EQ(sample(metricsPort, kAtService), "0");
  EXPECT_EQ(sample(metricsPort, kHeld), "0");
  EXPECT_EQ(rig.stop(), 0);

  // From the broker's connection to the stop, the service's failure is the
  // one record above DEBUG, once a poll that lists it.
  const auto log = agent.log();
  const auto from = std::ranges::find_if(log, [](const auto& r) { return r.msg == "Connected to NATS"; });
  const auto to = std::ranges::find_if(log, [](const auto& r) { return r.msg == "Stopping polling"; });
  ASSERT_LT(from, to);
  std::vector<std::string> others;
  for (auto r = from + 1; r != to; ++r) {
    if (r->level != "DEBUG" && r->msg != "Transcription resulted with error") others.push_back(r->line);
  }
  EXPECT_TRUE(others.empty()) << ::testing::PrintToString(others);
  EXPECT_EQ(rig.jobs().uploads(), (std::map<std::string, int>{{"42", 1}}));
  EXPECT_TRUE(rig.core.requests(kHandOver).empty());
}

TEST_F(Custody, TheStateFileIsWrittenOnlyWhenCustodyChanges) {
  handOut({42, 43});
  auto& first = start();
  for (const int id : {42, 43}) {
    ASSERT_TRUE(rig.jobs().waitForUploads(id == 42 ? 1 : 2, kLong));
    rig.jobs().finish(std::to_string(id));
  }
  ASSERT_NO_FATAL_FAILURE(settle(first, 2));
  // Once for the inbox at the first start; for each recording when taken,
  // accepted and handed over. Idle cycles write nothing.
  EXPECT_EQ(sample(metricsPort, kStateWrites), "7");
  EXPECT_EQ(sample(metricsPort, kStateWritesFailed), "0");
  EXPECT_EQ(rig.stop(), 0);
  const std::string kept = contentOf(statePath);
  const auto keptTime = std::filesystem::last_write_time(statePath);

  // A later start on a file with its inbox and no task writes nothing.
  support::AgentProcess again({writeConfig("again.yml", {}, true)}, rig.dir.path().string());
  ASSERT_TRUE(waitCycles(again, 2));
  EXPECT_EQ(sample(metricsPort, kStateWrites), "0");
  again.signal(SIGTERM);
  EXPECT_EQ(again.waitExit(15s), 0);
  EXPECT_EQ(contentOf(statePath), kept);
  EXPECT_EQ(std::filesystem::last_write_time(statePath), keptTime);
  EXPECT_EQ(handOversOf(42), 1u);
  EXPECT_EQ(handOversOf(43), 1u);
}

TEST_F(Custody, AFileOfTheFirstVersionIsResumedAndRewrittenInTheSecond) {
  const std::string file = audio(7);
  rig.dir.write("agent.json", fmt::format(R"({{"version":1,"tasks":[{{"id":7,"filename":"{}","attempts":3}}]}})"
                                          "\n",
                                          file));
  rig.core.setReply(kTask, "[-8,null]");
  rig.jobs().setObserver([this](const support::RecordedRequest& r) { gate.onRequest(r); });
  auto& agent = start();
  ASSERT_TRUE(gate.waitArrived());
  // Written at the start, before any cycle: the file had no inbox.
  const std::string started = contentOf(statePath);
  EXPECT_EQ(support::stateWithoutRandom(started),
            fmt::format(R"({{"version":2,"inbox":"_INBOX.*","tasks":[)"
                        R"({{"id":7,"filename":"{}","attempts":3,"failed_jobs":0,"since":"*"}}]}})"
                        "\n",
                        file));
  gate.open();
  ASSERT_TRUE(rig.jobs().waitForUploads(1, kLong));
  rig.jobs().finish("7");
  ASSERT_NO_FATAL_FAILURE(settle(agent, 1));
  EXPECT_EQ(rig.stop(), 0);

  const auto log = agent.log();
  EXPECT_EQ(linesOf(log, "Resuming held task"),
            Lines{"level=INFO msg=\"Resuming held task\" id=7 file=" + file + " attempts=3"});
  EXPECT_EQ(linesOf(log, "Retrying upload"),
            Lines{"level=INFO msg=\"Retrying upload\" id=7 file=" + file + " attempt=4"});
  EXPECT_EQ(handOversOf(7), 1u);
  // The inbox made at that start is kept.
  EXPECT_EQ(contentOf(statePath), fmt::format(R"({{"version":2,"inbox":"{}","tasks":[]}})"
                                              "\n",
                                              inboxOf(started)));
}

TEST_F(Custody, ATaskAtTheServiceOutlivesAStopAndIsHandedOverWithoutAnotherUpload) {
  handOut({42});
  auto& first = start();
  ASSERT_TRUE(rig.jobs().waitForUploads(1, kLong));
  ASSERT_TRUE(waitForState(R"("job":"job-42")"));
  EXPECT_EQ(rig.stop(), 0);
  EXPECT_EQ(support::stateWithoutRandom(contentOf(statePath)),
            fmt::format(R"({{"version":2,"inbox":"_INBOX.*","tasks":[)"
                        R"({{"id":42,"filename":"{}","attempts":0,"job":"job-42","failed_jobs":0,"since":"*"}}]}})"
                        "\n",
                        audio(42)));
  EXPECT_TRUE(rig.core.requests(kHandOver).empty());
  EXPECT_TRUE(linesOf(first.log(), "Recording not uploaded; re-queue it at the core").empty());

  support::AgentProcess again({writeConfig("again.yml", {}, true)}, rig.dir.path().string());
  ASSERT_TRUE(again.waitFor({"INFO", "Resuming task at the STT service"}, kLong));
  rig.jobs().finishAll();
  ASSERT_NO_FATAL_FAILURE(settle(again, 1));
  again.signal(SIGTERM);
  EXPECT_EQ(again.waitExit(15s), 0);

  const auto log = again.log();
  EXPECT_EQ(linesOf(log, "Resuming task at the STT service"),
            Lines{"level=INFO msg=\"Resuming task at the STT service\" id=42 job=job-42 file=" + audio(42)});
  EXPECT_TRUE(linesOf(log, "Uploading held task").empty());
  EXPECT_TRUE(linesOf(log, "Upload already at the STT service").empty());
  EXPECT_EQ(rig.jobs().uploads(), (std::map<std::string, int>{{"42", 1}}));
  EXPECT_EQ(handOversOf(42), 1u);
  EXPECT_EQ(support::stateWithoutRandom(contentOf(statePath)), R"({"version":2,"inbox":"_INBOX.*","tasks":[]})"
                                                               "\n");
}

}  // namespace
