// Audio files that are not there, cannot be read, or go away during their
// upload. A file that fails is reported and its task held: once the file can
// be read, the next cycle uploads it, and only then is the next task fetched.
// The cycles of the files mended between them run in process, one after
// another; the FIFO and the locked file run through the binary.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "cmd/agent/core_rpc.h"
#include "tests/support/agent_rig.h"
#include "tests/support/core_texts.h"
#include "tests/support/cycle_rig.h"
#include "tests/support/fake_core.h"
#include "tests/support/fake_stt.h"
#include "tests/support/recording_log.h"

namespace {

using namespace std::chrono_literals;
using agent::kTaskSubject;
using support::LogRecord;
using support::RecordMatch;

/// Uploads per `X-Id`, as the fake service received them.
std::map<std::string, int> uploadsById(const support::FakeStt& stt) {
  std::map<std::string, int> uploads;
  for (const auto& request : stt.requestsTo("/transcribe")) ++uploads[request.header("X-Id").value_or("")];
  return uploads;
}

/// The level and message of each record that follows the task request that
/// fetched `taskId`, up to the cycle's end; `taskOrder` names the tasks in the
/// order the requests fetched them.
std::vector<RecordMatch> recordsOfTask(const std::vector<LogRecord>& log, const std::vector<std::string>& taskOrder,
                                       const std::string& taskId) {
  constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  std::size_t cycle = kNone;
  std::vector<RecordMatch> out;
  for (std::size_t i = 0, sent = 0; i < log.size(); ++i) {
    if (log[i].msg == "Sending [[],{}]") {
      cycle = sent++;
      continue;
    }
    if (log[i].msg == "Checking results" || log[i].msg == "Stopping polling") cycle = kNone;
    if (cycle < taskOrder.size() && taskOrder[cycle] == taskId) out.push_back({log[i].level, log[i].msg});
  }
  return out;
}

TEST(FaultAudioCycles, MissingUnreadableAndVanishingFilesAreHeldUntilTheyCanBeRead) {
  support::CycleRig rig;
  support::FakeCore core(rig.broker.url());
  support::FakeStt stt;
  const std::string missing = (rig.dir.path() / "missing.mp3").string();
  const std::string folder = (rig.dir.path() / "folder.mp3").string();  // not a regular file
  std::filesystem::create_directory(folder);
  const std::string audio = "ID3 vanishing audio";
  const std::string vanishing = rig.dir.write("vanishing.mp3", audio).string();

  core.queueReply(kTaskSubject, support::taskReply(401, missing));
  core.queueReply(kTaskSubject, support::taskReply(402, folder));
  core.queueReply(kTaskSubject, support::taskReply(403, vanishing));
  core.setReply(kTaskSubject, "[-8,null]");
  core.setReply(agent::kHandOverSubject, "[1,null]");
  // Each job the service took is listed done from the next poll on, so the
  // agent hands it over and asks for the next task.
  auto jobs = std::make_shared<std::pair<std::mutex, std::vector<std::string>>>();
  stt.setHook("/poll_all", [jobs](const support::RecordedRequest&, support::SttReply& reply) {
    std::lock_guard lock(jobs->first);
    std::string list;
    for (const std::string& id : jobs->second) {
      list += fmt::format(R"({}{{"id":"job-{}","status":3,"external_id":"{}","transcription":"words"}})",
                          list.empty() ? "" : ",", id, id);
    }
    reply = {.status = 200, .body = "[" + list + "]", .contentType = "application/json"};
  });
  stt.setHook("/transcribe", [vanishing, jobs](const support::RecordedRequest& request, support::SttReply& reply) {
    const std::string id = request.header("X-Id").value_or("");
    // The hook runs once the body has arrived, before the reply: the file's
    // name goes while the upload still holds it open.
    if (id == "403") std::filesystem::remove(vanishing);
    reply = {.status = 200, .body = "job-" + id, .contentType = "text/plain"};
    std::lock_guard lock(jobs->first);
    jobs->second.push_back(id);
  });
  const std::string uploaded = "Transcription of file " + vanishing + " requested with id job-403\n";
  support::RecordingLog recording;
  support::CycleLoop loop({stt.url(), "agent-01"}, recording.logger(), *rig.link);
  const auto logged = [&recording](const RecordMatch& match) {
    const auto log = recording.records();
    return support::findRecord(log, match) < log.size();
  };

  // Each failing file is mended between its cycle and the next; the cycle
  // after a mended file's upload fetches the next task.
  ASSERT_TRUE(loop.runCycle());
  ASSERT_TRUE(logged({.level = "ERROR", .msg = "open " + missing + ": no such file or directory"}));
  rig.dir.write("missing.mp3", "ID3 found audio");
  ASSERT_TRUE(loop.runCycles(2));
  ASSERT_TRUE(logged({.level = "ERROR", .msg = "open " + folder + ": not a regular file"}));
  std::filesystem::remove(folder);
  rig.dir.write("folder.mp3", "ID3 readable audio");
  ASSERT_TRUE(loop.runCycles(2));
  ASSERT_TRUE(logged({.msg = uploaded}));
  const auto log = recording.records();
  const std::vector<std::string> order = {"401", "402", "403"};

  struct Case {
    const char* name;
    std::string taskId;
    std::vector<RecordMatch> records;
  };
  const std::vector<Case> cases = {
      {"missing file", "401", {{"ERROR", "open " + missing + ": no such file or directory"}}},
      {"directory in place of the file", "402", {{"ERROR", "open " + folder + ": not a regular file"}}},
      {"file removed during its upload", "403", {{"DEBUG", uploaded}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(recordsOfTask(log, order, c.taskId), c.records);
  }

  // The cycle after each failure uploaded the mended file, as the task's
  // second attempt.
  std::vector<std::size_t> retries;
  for (std::size_t i = 0; i < log.size(); ++i) {
    if (log[i].msg == "Retrying upload") retries.push_back(i);
  }
  ASSERT_EQ(retries.size(), 2u);
  const std::pair<std::string, std::string> retried[] = {{"401", missing}, {"402", folder}};
  for (std::size_t k = 0; k < 2; ++k) {
    const auto& [id, file] = retried[k];
    SCOPED_TRACE(id);
    const LogRecord& retry = log[retries[k]];
    EXPECT_EQ(retry.attr("id"), id);
    EXPECT_EQ(retry.attr("file"), file);
    EXPECT_EQ(retry.attr("attempt"), "2");
    ASSERT_LT(retries[k] + 1, log.size());
    EXPECT_EQ(log[retries[k] + 1].msg, "Transcription of file " + file + " requested with id job-" + id + "\n");
  }

  // Every file reached the service once, whole: the vanishing one since the
  // upload read it through its open descriptor. The unreadable one's
  // broken-off request never reached the service's handler.
  EXPECT_EQ(uploadsById(stt), (std::map<std::string, int>{{"401", 1}, {"402", 1}, {"403", 1}}));
  const std::map<std::string, std::string> bodies = {
      {"401", "ID3 found audio"}, {"402", "ID3 readable audio"}, {"403", audio}};
  for (const auto& request : stt.requestsTo("/transcribe")) {
    EXPECT_EQ(request.body, bodies.at(request.header("X-Id").value_or("")));
  }
  EXPECT_FALSE(std::filesystem::exists(vanishing));
  // A task was fetched only once the one before had gone up; none twice.
  EXPECT_EQ(core.requests(kTaskSubject).size(), 3u);
  EXPECT_EQ(support::malformedLines(log), std::vector<std::string>{});
}

// A FIFO named by the core would block the agent's only thread in open()
// until a writer came: no cycle, no stop served. It is refused as not a
// regular file, held like any failed upload, and a stop is served at once.
TEST(FaultAudio, FifoInPlaceOfTheFileIsRefusedAndTheAgentStillStops) {
  support::AgentRig rig;
  const std::string fifo = (rig.dir.path() / "fifo.mp3").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  rig.core.setReply(kTaskSubject, support::taskReply(501, fifo));
  rig.stt.setReply("/poll_all", 200, "[]");
  support::AgentProcess& agent = rig.start();

  ASSERT_TRUE(agent.waitFor({.level = "ERROR", .msg = "open " + fifo + ": not a regular file"}, 30s));
  ASSERT_TRUE(agent.waitFor({.level = "INFO", .msg = "Retrying upload"}, 30s));
  ASSERT_TRUE(agent.waitFor({.level = "ERROR", .msg = "open " + fifo + ": not a regular file"}, 30s, 2));
  EXPECT_EQ(rig.stop(), 0);
  EXPECT_TRUE(rig.stt.requestsTo("/transcribe").empty());
  EXPECT_EQ(rig.core.requests(kTaskSubject).size(), 1u);
}

// The agent runs as an unprivileged user, whom mode 000 stops from reading
// (root it would not stop).
TEST(FaultAudio, FileWithoutReadPermissionIsReportedAndNotSent) {
  support::AgentRig rig;
  rig.child.unprivileged = true;
  // That user reads the configuration and runs in the folder.
  ASSERT_EQ(::chmod(rig.dir.path().c_str(), 0755), 0);
  const std::string locked = rig.dir.write("locked.mp3", "secret audio").string();
  ASSERT_EQ(::chmod(locked.c_str(), 0), 0);
  rig.core.queueReply(kTaskSubject, support::taskReply(501, locked));
  rig.core.setReply(kTaskSubject, "[-8,null]");
  rig.stt.setReply("/poll_all", 200, "[]");

  const std::string denied = "open " + locked + ": permission denied";
  ASSERT_TRUE(rig.start().waitFor({.msg = denied}, 15s));
  ASSERT_EQ(rig.stop(), 0);
  auto log = rig.log();
  std::size_t failed = support::findRecord(log, {.msg = denied});
  ASSERT_LT(failed, log.size());
  EXPECT_EQ(log[failed].level, "ERROR");
  EXPECT_TRUE(rig.stt.requestsTo("/transcribe").empty());
}

}  // namespace
