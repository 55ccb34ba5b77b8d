// The two core calls against a real broker and the fake core.
#include "cmd/agent/core_rpc.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "internal/metrics/metrics.h"
#include "tests/support/core_texts.h"
#include "tests/support/fake_core.h"
#include "tests/support/nats_server.h"
#include "tests/support/recording_log.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;

std::string contentOf(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

using agent::kHandOverSubject;
using agent::kTaskSubject;

class CoreRpc : public ::testing::Test {
 protected:
  support::NatsServer broker;
  support::FakeCore core{broker.url()};
  support::RecordingLog log;
  natsConnection* nc = nullptr;
  std::optional<agent::CoreLink> link;

  void SetUp() override {
    ASSERT_EQ(natsConnection_ConnectTo(&nc, broker.url().c_str()), NATS_OK);
    link.emplace(nc);
  }
  void TearDown() override {
    link.reset();
    natsConnection_Destroy(nc);
  }
};

TEST_F(CoreRpc, TaskRequestSendsEmptyArgumentsAndDecodesTheTask) {
  core.setReply(kTaskSubject, R"([1,{"id":42,"filename":"/recordings/42.mp3"}])");
  auto task = link->receiveTranscriptionTask(log.logger());
  ASSERT_TRUE(task.has_value());
  EXPECT_EQ(task->Status, 1);
  EXPECT_EQ(task->Data.Id, 42);
  EXPECT_EQ(task->Data.Filename, "/recordings/42.mp3");
  EXPECT_EQ(core.requests(kTaskSubject), std::vector<std::string>{"[[],{}]"});
  const auto records = log.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, "DEBUG");
  EXPECT_EQ(records[0].msg, "Sending [[],{}]");
}

TEST_F(CoreRpc, RefusalsBecomeCoreErrorsWithTheirCode) {
  struct Case {
    const char* reply;
    std::int64_t code;
    const char* text;
  };
  for (const Case& c : {Case{"[-8,null]", -8, "-8: "}, Case{"[-8]", -8, "-8: "}, Case{"[7,\"text\"]", 7, "7: "}}) {
    SCOPED_TRACE(c.reply);
    core.queueReply(kTaskSubject, c.reply);
    auto task = link->receiveTranscriptionTask(log.logger());
    ASSERT_FALSE(task.has_value());
    const auto* refusal = std::get_if<vek::Error>(&task.error());
    ASSERT_NE(refusal, nullptr);
    EXPECT_EQ(refusal->Code, c.code);
    EXPECT_EQ(refusal->Message, "");
    EXPECT_EQ(refusal->text(), c.text);
  }
}

TEST_F(CoreRpc, UndecodableReplyIsPrintedOnStandardOutput) {
  for (const char* reply : {R"({"status":1})", "[1]", "[1.5,null]", "not json"}) {
    SCOPED_TRACE(reply);
    core.queueReply(kTaskSubject, reply);
    ::testing::internal::CaptureStdout();
    auto task = link->receiveTranscriptionTask(log.logger());
    std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_FALSE(task.has_value());
    EXPECT_TRUE(std::holds_alternative<sys::Error>(task.error()));
    EXPECT_EQ(out, std::string(reply) + "\n");
  }
}

TEST_F(CoreRpc, NoResponderFailsAtOnce) {
  const auto start = std::chrono::steady_clock::now();
  auto task = link->receiveTranscriptionTask(log.logger());
  ASSERT_FALSE(task.has_value());
  EXPECT_TRUE(std::holds_alternative<sys::Error>(task.error()));
  EXPECT_FALSE(link->handOver("1", "").has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
}

TEST_F(CoreRpc, SilentCoreTimesOut) {
  core.setReply(kTaskSubject, std::nullopt);
  core.setReply(kHandOverSubject, std::nullopt);
  auto task = link->receiveTranscriptionTask(log.logger(), 300ms);
  ASSERT_FALSE(task.has_value());
  EXPECT_FALSE(std::get<sys::Error>(task.error()).text.empty());
  auto handOver = link->handOver("1", "", 300ms);
  ASSERT_FALSE(handOver.has_value());
  EXPECT_EQ(core.requests(kHandOverSubject).size(), 1u);
}

TEST_F(CoreRpc, HandOverTakesAnyReplyAsSuccess) {
  for (const char* reply : {"[1,null]", "garbage", ""}) {
    SCOPED_TRACE(reply);
    core.queueReply(kHandOverSubject, reply);
    EXPECT_TRUE(link->handOver("42", R"({"text":"hello"})").has_value());
  }
  EXPECT_EQ(core.requests(kHandOverSubject).back(), R"([["42",{"text":"hello"}],{}])");
}

TEST_F(CoreRpc, ClosedConnectionFails) {
  natsConnection_Close(nc);
  EXPECT_FALSE(link->handOver("1", "").has_value());
  EXPECT_FALSE(link->receiveTranscriptionTask(log.logger()).has_value());
}

/// Takes late replies from `link` until `count` have been judged (each one
/// logs one record), waiting for its descriptor in between; false when they
/// do not all come within ten seconds.
bool takeLate(agent::CoreLink& link, support::RecordingLog& log, metrics::AgentMetrics& counts, std::size_t count,
              std::vector<agent::TranscriptionTask>& tasks, std::vector<std::string>* files = nullptr) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    agent::LateTasks late = link.takeLateTasks(log.logger(), counts);
    for (auto& task : late.tasks) tasks.push_back(std::move(task));
    if (files != nullptr) files->insert(files->end(), late.files.begin(), late.files.end());
    if (counts.lateTaskReplies.task.value() + counts.lateTaskReplies.ignored.value() >= count) return true;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd fd{link.lateReplyFd(), POLLIN, 0};
    (void)::poll(&fd, 1, static_cast<int>(left.count()));
  }
}

TEST_F(CoreRpc, RepliesAfterTheTimeOutAreTakenInArrivalOrder) {
  const std::vector<std::string> replies = {support::taskReply(42, "/recordings/42.mp3"), "[-8,null]", "not json",
                                            support::taskReply(43, "/recordings/43.mp3")};
  for (const std::string& reply : replies) core.queueReply(kTaskSubject, reply, 400ms);
  ::testing::internal::CaptureStdout();
  for (std::size_t i = 0; i < replies.size(); ++i) {
    auto task = link->receiveTranscriptionTask(log.logger(), 100ms);
    ASSERT_FALSE(task.has_value());
    EXPECT_EQ(std::get<sys::Error>(task.error()).text, "Timeout");
  }
  metrics::AgentMetrics counts("test");
  std::vector<agent::TranscriptionTask> tasks;
  ASSERT_TRUE(takeLate(*link, log, counts, replies.size(), tasks));
  // A late reply is never printed, undecodable or not.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");

  ASSERT_EQ(tasks.size(), 2u);
  EXPECT_EQ(tasks[0].Id, 42);
  EXPECT_EQ(tasks[0].Filename, "/recordings/42.mp3");
  EXPECT_EQ(tasks[1].Id, 43);
  EXPECT_EQ(counts.lateTaskReplies.task.value(), 2u);
  EXPECT_EQ(counts.lateTaskReplies.ignored.value(), 2u);
  std::vector<std::string> judged;
  for (const auto& r : log.records()) {
    if (r.msg == "Sending [[],{}]") continue;
    judged.push_back(r.level + " " + r.msg + " " + r.attr("id").value_or("") + r.attr("reply").value_or(""));
  }
  EXPECT_EQ(judged,
            (std::vector<std::string>{
                "INFO Task answered late; holding it 42", "DEBUG Late reply to a task request ignored [-8,null]",
                "DEBUG Late reply to a task request ignored not json", "INFO Task answered late; holding it 43"}));
}

TEST_F(CoreRpc, ReplyInTimeIsNotTakenAgainLater) {
  core.queueReply(kTaskSubject, support::taskReply(42, "/recordings/42.mp3"));
  core.setReply(kTaskSubject, "[-8,null]");
  ASSERT_TRUE(link->receiveTranscriptionTask(log.logger()).has_value());
  // A second request and its answer: any stray copy of the first would have
  // come before it.
  ASSERT_FALSE(link->receiveTranscriptionTask(log.logger()).has_value());
  metrics::AgentMetrics counts("test");
  EXPECT_TRUE(link->takeLateTasks(log.logger(), counts).tasks.empty());
  EXPECT_EQ(counts.lateTaskReplies.task.value() + counts.lateTaskReplies.ignored.value(), 0u);
}

TEST_F(CoreRpc, LateReplyIsTakenAfterTheBrokerRestarted) {
  broker.stop();
  broker.start();
  // The client resubscribes before it counts as connected again.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (natsConnection_Status(nc) != NATS_CONN_STATUS_CONNECTED && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(natsConnection_Status(nc), NATS_CONN_STATUS_CONNECTED);
  core.queueReply(kTaskSubject, support::taskReply(7, "/recordings/7.mp3"), 400ms);
  std::optional<std::expected<agent::NatsResponse<agent::TranscriptionTask>, agent::TaskError>> task;
  // The fake core may still be reconnecting: "no responders" until it is.
  while (std::chrono::steady_clock::now() < deadline) {
    task = link->receiveTranscriptionTask(log.logger(), 100ms);
    if (task->has_value() || std::get<sys::Error>(task->error()).text == "Timeout") break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(task.has_value());
  ASSERT_FALSE(task->has_value());
  EXPECT_EQ(std::get<sys::Error>(task->error()).text, "Timeout");
  metrics::AgentMetrics counts("test");
  std::vector<agent::TranscriptionTask> tasks;
  ASSERT_TRUE(takeLate(*link, log, counts, 1, tasks));
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0].Id, 7);
}

/// A link that keeps its late replies in a spool beside a state file.
class CoreRpcWithSpool : public CoreRpc {
 protected:
  support::TempDir dir;
  std::string statePath = (dir.path() / "agent.json").string();

  void SetUp() override {
    CoreRpc::SetUp();
    agent::SpoolLeftovers none;
    link.reset();
    link.emplace(nc, std::make_shared<agent::LateReplySpool>(statePath, none));
  }
};

TEST_F(CoreRpcWithSpool, LateRepliesAreOnDiskBeforeTheyAreTaken) {
  // An answer in time is the request's: nothing goes to disk.
  core.queueReply(kTaskSubject, support::taskReply(41, "/recordings/41.mp3"));
  ASSERT_TRUE(link->receiveTranscriptionTask(log.logger()).has_value());
  const std::vector<std::string> replies = {support::taskReply(42, "/recordings/42.mp3"), "[-8,null]"};
  for (const std::string& reply : replies) core.queueReply(kTaskSubject, reply, 400ms);
  for (std::size_t i = 0; i < replies.size(); ++i) ASSERT_FALSE(link->receiveTranscriptionTask(log.logger(), 100ms));

  // As soon as the agent could know of the first, it is on disk.
  pollfd fd{link->lateReplyFd(), POLLIN, 0};
  ASSERT_EQ(::poll(&fd, 1, 10000), 1);
  EXPECT_EQ(contentOf(statePath + ".late-1"), replies[0]);

  metrics::AgentMetrics counts("test");
  std::vector<agent::TranscriptionTask> tasks;
  std::vector<std::string> files;
  ASSERT_TRUE(takeLate(*link, log, counts, replies.size(), tasks, &files));
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0].Id, 42);
  // Every reply taken names its file, the refusal's too: the caller removes them.
  EXPECT_EQ(files, (std::vector<std::string>{statePath + ".late-1", statePath + ".late-2"}));
  EXPECT_EQ(contentOf(files[1]), "[-8,null]");
  EXPECT_EQ(counts.stateFileWrites.ok.value(), 2u);
  EXPECT_EQ(counts.stateFileWrites.failed.value(), 0u);
}

TEST_F(CoreRpcWithSpool, AReplyTheSpoolCannotKeepIsTakenAllTheSame) {
  std::filesystem::create_directory(statePath + ".late-1.tmp");
  core.queueReply(kTaskSubject, support::taskReply(42, "/recordings/42.mp3"), 400ms);
  ASSERT_FALSE(link->receiveTranscriptionTask(log.logger(), 100ms));
  metrics::AgentMetrics counts("test");
  std::vector<agent::TranscriptionTask> tasks;
  std::vector<std::string> files;
  ASSERT_TRUE(takeLate(*link, log, counts, 1, tasks, &files));
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0].Id, 42);
  EXPECT_TRUE(files.empty());
  EXPECT_EQ(counts.stateFileWrites.failed.value(), 1u);
  std::vector<std::string> errors;
  for (const auto& r : log.records()) {
    if (r.level == "ERROR") errors.push_back(r.msg);
  }
  EXPECT_EQ(errors, std::vector<std::string>{"open " + statePath + ".late-1.tmp: is a directory"});
}

}  // namespace
