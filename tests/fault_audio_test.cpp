// Audio files that are not there, cannot be read, or go away during their
// upload. A file that fails is reported and its task held: once the file can
// be read, the next cycle uploads it, and only then is the next task fetched.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "cmd/agent/core_rpc.h"
#include "tests/support/agent_log.h"
#include "tests/support/agent_process.h"
#include "tests/support/core_texts.h"
#include "tests/support/fake_core.h"
#include "tests/support/fake_stt.h"
#include "tests/support/nats_server.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using support::LogRecord;

const std::string kTask{agent::kTaskSubject};

/// Uploads per `X-Id`, as the fake service received them.
std::map<std::string, int> uploadsById(const support::FakeStt& stt) {
  std::map<std::string, int> uploads;
  for (const auto& request : stt.requestsTo("/transcribe")) ++uploads[request.header("X-Id").value_or("")];
  return uploads;
}

/// The records ("LEVEL msg") that follow the task request that fetched
/// `taskId`, up to the cycle's end; `taskOrder` names the tasks in the order
/// the requests fetched them.
std::vector<std::string> recordsOfTask(const std::vector<LogRecord>& log, const std::vector<std::string>& taskOrder,
                                       const std::string& taskId) {
  constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  std::size_t cycle = kNone;
  std::vector<std::string> out;
  for (std::size_t i = 0, sent = 0; i < log.size(); ++i) {
    if (log[i].msg == "Sending [[],{}]") {
      cycle = sent++;
      continue;
    }
    if (log[i].msg == "Checking results" || log[i].msg == "Stopping polling") cycle = kNone;
    if (cycle < taskOrder.size() && taskOrder[cycle] == taskId) out.push_back(log[i].level + " " + log[i].msg);
  }
  return out;
}

TEST(FaultAudio, MissingUnreadableAndVanishingFilesAreHeldUntilTheyCanBeRead) {
  support::NatsServer broker;
  support::FakeCore core(broker.url());
  support::FakeStt stt;
  support::TempDir dir;
  const std::string url = stt.url();
  const std::string missing = (dir.path() / "missing.mp3").string();
  const std::string folder = (dir.path() / "folder.mp3").string();  // opens, but cannot be read
  std::filesystem::create_directory(folder);
  const std::string audio = "ID3 vanishing audio";
  const std::string vanishing = dir.write("vanishing.mp3", audio).string();

  core.queueReply(kTask, support::taskReply(401, missing));
  core.queueReply(kTask, support::taskReply(402, folder));
  core.queueReply(kTask, support::taskReply(403, vanishing));
  core.setReply(kTask, "[-8,null]");
  stt.setReply("/poll_all", 200, "[]");
  stt.setHook("/transcribe", [&](const support::RecordedRequest& request, support::SttReply& reply) {
    const std::string id = request.header("X-Id").value_or("");
    // The hook runs once the body has arrived, before the reply: the file's
    // name goes while the upload still holds it open.
    if (id == "403") std::filesystem::remove(vanishing);
    reply = {.status = 200, .body = "job-" + id, .contentType = "text/plain"};
  });
  dir.write("config.yml", support::agentConfig("127.0.0.1", broker.port(), url));
  support::AgentProcess agent({}, dir.path());
  support::LogOnFailure logOnFailure(agent);

  // Each failing file is mended between its cycle and the next.
  ASSERT_TRUE(agent.waitForLine("open " + missing + ": no such file or directory", 30s));
  dir.write("missing.mp3", "ID3 found audio");
  ASSERT_TRUE(agent.waitForLine(folder + ": is a directory", 30s));
  std::filesystem::remove(folder);
  dir.write("folder.mp3", "ID3 readable audio");
  ASSERT_TRUE(agent.waitForLine("requested with id job-403", 30s));
  agent.signal(SIGTERM);
  ASSERT_EQ(agent.waitExit(15s), 0);
  auto log = support::parseLog(agent.stderrLines());
  for (const auto& record : log) EXPECT_TRUE(support::isWellFormedLogLine(record.line)) << record.line;
  const std::vector<std::string> order = {"401", "402", "403"};

  struct Case {
    const char* name;
    std::string taskId;
    std::vector<std::string> records;
  };
  const std::vector<Case> cases = {
      {"missing file", "401", {"ERROR open " + missing + ": no such file or directory"}},
      {"directory in place of the file",
       "402",
       {"ERROR Could not request transcription",
        "ERROR Post \"" + url + "/transcribe\": read " + folder + ": is a directory"}},
      {"file removed during its upload",
       "403",
       {"DEBUG Transcription of file " + vanishing + " requested with id job-403\n"}},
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
    EXPECT_EQ(support::logField(retry.line, "id"), id);
    EXPECT_EQ(support::logField(retry.line, "file"), file);
    EXPECT_EQ(support::logField(retry.line, "attempt"), "2");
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
  EXPECT_EQ(core.requests(kTask).size(), 3u);
}

TEST(FaultAudio, FileWithoutReadPermissionIsReportedAndNotSent) {
  if (::geteuid() == 0)
    GTEST_SKIP()
        << "runs as root, whom mode 000 does not stop from reading; the directory case covers an unreadable file";
  support::NatsServer broker;
  support::FakeCore core(broker.url());
  support::FakeStt stt;
  support::TempDir dir;
  const std::string locked = dir.write("locked.mp3", "secret audio").string();
  ASSERT_EQ(::chmod(locked.c_str(), 0), 0);
  core.queueReply(kTask, support::taskReply(501, locked));
  core.setReply(kTask, "[-8,null]");
  stt.setReply("/poll_all", 200, "[]");
  dir.write("config.yml", support::agentConfig("127.0.0.1", broker.port(), stt.url()));
  support::AgentProcess agent({}, dir.path());
  support::LogOnFailure logOnFailure(agent);

  ASSERT_TRUE(agent.waitForLine("open " + locked, 15s));
  agent.signal(SIGTERM);
  ASSERT_EQ(agent.waitExit(15s), 0);
  auto log = support::parseLog(agent.stderrLines());
  std::size_t failed = support::findRecord(log, "open " + locked + ": permission denied");
  ASSERT_LT(failed, log.size());
  EXPECT_EQ(log[failed].level, "ERROR");
  EXPECT_TRUE(stt.requestsTo("/transcribe").empty());
}

}  // namespace
