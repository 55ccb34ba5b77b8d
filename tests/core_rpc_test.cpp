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
#include <vector>

#include "cmd/agent/state_file.h"
#include "cmd/agent/task_custody.h"
#include "internal/metrics/metrics.h"
#include "tests/support/core_texts.h"
#include "tests/support/fake_core.h"
#include "tests/support/late_replies.h"
#include "tests/support/nats_server.h"
#include "tests/support/recording_log.h"
#include "tests/support/reply_forger.h"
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
using support::heldIds;
using support::takeLate;

class CoreRpc : public ::testing::Test {
 protected:
  support::NatsServer broker;
  support::FakeCore core{broker.url()};
  support::RecordingLog log;
  metrics::AgentMetrics counts{"test"};
  /// Where the link's late replies go, as in the agent.
  std::optional<agent::TaskCustody> custody;
  natsConnection* nc = nullptr;
  std::optional<agent::CoreLink> link;

  void SetUp() override {
    ASSERT_EQ(natsConnection_ConnectTo(&nc, broker.url().c_str()), NATS_OK);
    custody.emplace(log.logger(), counts);
    link.emplace(nc, log.logger(), custody->lateReplyHook());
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
  EXPECT_EQ(task->Id, 42);
  EXPECT_EQ(task->Filename, "/recordings/42.mp3");
  EXPECT_EQ(core.requests(kTaskSubject), std::vector<std::string>{"[[],{}]"});
  const auto records = log.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, "DEBUG");
  EXPECT_EQ(records[0].msg, "Sending [[],{}]");
}

TEST_F(CoreRpc, RefusalsBecomeCoreErrorsWithTheirCode) {
  using Kind = agent::CoreErrorKind;
  struct Case {
    const char* reply;
    Kind kind;
    std::int64_t code;
    const char* text;
  };
  for (const Case& c : {Case{"[-8,null]", Kind::NoneLeft, -8, "-8: "}, Case{"[-8]", Kind::NoneLeft, -8, "-8: "},
                        Case{"[7,\"text\"]", Kind::Refused, 7, "7: "}, Case{"[0]", Kind::Refused, 0, "0: "}}) {
    SCOPED_TRACE(c.reply);
    core.queueReply(kTaskSubject, c.reply);
    auto task = link->receiveTranscriptionTask(log.logger());
    ASSERT_FALSE(task.has_value());
    EXPECT_EQ(task.error().kind, c.kind);
    EXPECT_EQ(task.error().code, c.code);
    EXPECT_EQ(task.error().text, c.text);
  }
}

TEST_F(CoreRpc, UndecodableReplyComesBackAsItCameAndIsNotPrinted) {
  for (const char* reply : {R"({"status":1})", "[1]", "[1.5,null]", "not json"}) {
    SCOPED_TRACE(reply);
    core.queueReply(kTaskSubject, reply);
    ::testing::internal::CaptureStdout();
    auto task = link->receiveTranscriptionTask(log.logger());
    std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_FALSE(task.has_value());
    EXPECT_EQ(task.error().kind, agent::CoreErrorKind::Undecodable);
    EXPECT_EQ(task.error().reply, reply);
    EXPECT_FALSE(task.error().text.empty());
    // Printing it is the caller's part.
    EXPECT_EQ(out, "");
  }
}

TEST_F(CoreRpc, NoResponderFailsAtOnce) {
  const auto start = std::chrono::steady_clock::now();
  auto task = link->receiveTranscriptionTask(log.logger());
  ASSERT_FALSE(task.has_value());
  EXPECT_EQ(task.error().kind, agent::CoreErrorKind::NoResponders);
  auto handOver = link->handOver("1", "");
  ASSERT_FALSE(handOver.has_value());
  EXPECT_EQ(handOver.error().kind, agent::CoreErrorKind::NoResponders);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
}

TEST_F(CoreRpc, SilentCoreTimesOut) {
  core.setReply(kTaskSubject, std::nullopt);
  core.setReply(kHandOverSubject, std::nullopt);
  auto task = link->receiveTranscriptionTask(log.logger(), 300ms);
  ASSERT_FALSE(task.has_value());
  EXPECT_EQ(task.error().kind, agent::CoreErrorKind::TimedOut);
  EXPECT_EQ(task.error().text, "Timeout");
  auto handOver = link->handOver("1", "", 300ms);
  ASSERT_FALSE(handOver.has_value());
  EXPECT_EQ(handOver.error().kind, agent::CoreErrorKind::TimedOut);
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

TEST_F(CoreRpc, ClosedConnectionFailsAsDown) {
  natsConnection_Close(nc);
  auto handOver = link->handOver("1", "");
  ASSERT_FALSE(handOver.has_value());
  EXPECT_EQ(handOver.error().kind, agent::CoreErrorKind::Down);
  auto task = link->receiveTranscriptionTask(log.logger());
  ASSERT_FALSE(task.has_value());
  EXPECT_EQ(task.error().kind, agent::CoreErrorKind::Down);
}

TEST_F(CoreRpc, RepliesAfterTheTimeOutAreTakenInArrivalOrder) {
  const std::vector<std::string> replies = {support::taskReply(42, "/recordings/42.mp3"), "[-8,null]", "not json",
                                            support::taskReply(43, "/recordings/43.mp3")};
  for (const std::string& reply : replies) core.queueReply(kTaskSubject, reply, 400ms);
  ::testing::internal::CaptureStdout();
  for (std::size_t i = 0; i < replies.size(); ++i) {
    auto task = link->receiveTranscriptionTask(log.logger(), 100ms);
    ASSERT_FALSE(task.has_value());
    EXPECT_EQ(task.error().text, "Timeout");
  }
  ASSERT_TRUE(takeLate(*custody, counts, replies.size()));
  // A late reply is never printed, undecodable or not.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");

  EXPECT_EQ(heldIds(*custody), (std::vector<std::int64_t>{42, 43}));
  EXPECT_EQ(custody->front()->task.Filename, "/recordings/42.mp3");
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
  custody->takeLateReplies();
  EXPECT_TRUE(custody->held().empty());
  EXPECT_EQ(counts.lateTaskReplies.task.value() + counts.lateTaskReplies.ignored.value(), 0u);
}

TEST_F(CoreRpc, EachReplySubjectTakesOneReplyUnderItsExactNumber) {
  support::ReplyForger forger(broker.url());
  const std::string key = support::taskReply(99, "/root/.ssh/id_ed25519");
  // An answer in time, then a late one: each subject has had its reply.
  core.queueReply(kTaskSubject, support::taskReply(41, "/recordings/41.mp3"));
  ASSERT_TRUE(link->receiveTranscriptionTask(log.logger()).has_value());
  const std::string answered = forger.nextReplySubject();
  core.queueReply(kTaskSubject, support::taskReply(42, "/recordings/42.mp3"), 300ms);
  ASSERT_FALSE(link->receiveTranscriptionTask(log.logger(), 100ms).has_value());
  const std::string late = forger.nextReplySubject();
  ASSERT_TRUE(takeLate(*custody, counts, 1));
  ASSERT_FALSE(answered.empty());
  ASSERT_FALSE(late.empty());

  // A request whose answer has not come yet takes none under another
  // spelling of its number.
  core.setReply(kTaskSubject, std::nullopt);
  ASSERT_FALSE(link->receiveTranscriptionTask(log.logger(), 100ms).has_value());
  const std::string open = late.substr(0, late.rfind('.') + 1) + "3";
  const std::string prefix = open.substr(0, open.size() - 1);
  const std::vector<std::string> forged = {answered,      late,         prefix + "03", prefix + "0003",
                                           prefix + "+3", prefix + "4", prefix + "0"};
  for (const std::string& subject : forged) forger.publish(subject, key);
  // The last, on the open request's own subject, is the one reply it takes.
  forger.publish(open, support::taskReply(43, "/recordings/43.mp3"));
  ASSERT_TRUE(takeLate(*custody, counts, 2));
  forger.publish(open, key);
  natsConnection_Flush(nc);

  EXPECT_EQ(heldIds(*custody), (std::vector<std::int64_t>{42, 43}));
  EXPECT_EQ(counts.lateTaskReplies.task.value(), 2u);
  EXPECT_EQ(counts.lateTaskReplies.ignored.value(), 0u);
  // Every forged reply is dropped with a record; the logger is shared with
  // the client's thread, so wait for the last.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  auto dropped = [&] {
    std::vector<std::string> subjects;
    for (const auto& r : log.records()) {
      if (r.msg == "Reply to an answered task request ignored") subjects.push_back(r.attr("subject").value_or(""));
    }
    return subjects;
  };
  while (dropped().size() < forged.size() + 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  auto expected = forged;
  expected.push_back(open);
  EXPECT_EQ(dropped(), expected);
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
  std::optional<std::expected<agent::TranscriptionTask, agent::CoreError>> task;
  // The fake core may still be reconnecting: "no responders" until it is.
  while (std::chrono::steady_clock::now() < deadline) {
    task = link->receiveTranscriptionTask(log.logger(), 100ms);
    if (task->has_value() || task->error().kind == agent::CoreErrorKind::TimedOut) break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(task.has_value());
  ASSERT_FALSE(task->has_value());
  EXPECT_EQ(task->error().text, "Timeout");
  ASSERT_TRUE(takeLate(*custody, counts, 1));
  EXPECT_EQ(heldIds(*custody), std::vector<std::int64_t>{7});
}

/// Custody kept in a state file, whose late replies go to a spool beside it.
class CoreRpcWithSpool : public CoreRpc {
 protected:
  support::TempDir dir;
  std::string statePath = (dir.path() / "agent.json").string();

  void SetUp() override {
    CoreRpc::SetUp();
    link.reset();
    custody.reset();
    auto stateFile = agent::StateFile::open(statePath);
    ASSERT_TRUE(stateFile.has_value()) << stateFile.error().text;
    custody.emplace(log.logger(), counts, std::move(*stateFile));
    custody->resume(std::chrono::system_clock::now());
    link.emplace(nc, log.logger(), custody->lateReplyHook());
  }
};

TEST_F(CoreRpcWithSpool, LateRepliesAreOnDiskBeforeTheyAreTakenAndGoOnceTheStateFileHoldsThem) {
  // An answer in time is the request's: nothing goes to disk.
  core.queueReply(kTaskSubject, support::taskReply(41, "/recordings/41.mp3"));
  ASSERT_TRUE(link->receiveTranscriptionTask(log.logger()).has_value());
  const std::vector<std::string> replies = {support::taskReply(42, "/recordings/42.mp3"), "[-8,null]"};
  for (const std::string& reply : replies) core.queueReply(kTaskSubject, reply, 400ms);
  for (std::size_t i = 0; i < replies.size(); ++i) ASSERT_FALSE(link->receiveTranscriptionTask(log.logger(), 100ms));

  // As soon as the agent could know of the first, it is on disk.
  pollfd fd{custody->lateReplyFd(), POLLIN, 0};
  ASSERT_EQ(::poll(&fd, 1, 10000), 1);
  EXPECT_EQ(contentOf(statePath + ".late-1"), replies[0]);

  ASSERT_TRUE(takeLate(*custody, counts, replies.size()));
  EXPECT_EQ(heldIds(*custody), std::vector<std::int64_t>{42});
  const auto kept = agent::decodeStateFile(contentOf(statePath));
  ASSERT_TRUE(kept) << kept.error().text;
  ASSERT_EQ(kept->tasks.size(), 1u);
  EXPECT_EQ(kept->tasks[0].task.Id, 42);
  EXPECT_EQ(kept->tasks[0].task.Filename, "/recordings/42.mp3");
  // The refusal's file goes too: every reply taken has been dealt with.
  EXPECT_FALSE(std::filesystem::exists(statePath + ".late-1"));
  EXPECT_FALSE(std::filesystem::exists(statePath + ".late-2"));
  EXPECT_EQ(counts.lateReplyFileWrites.ok.value(), 2u);
  EXPECT_EQ(counts.lateReplyFileWrites.failed.value(), 0u);
  // The first start's write of the inbox, and the task's.
  EXPECT_EQ(counts.stateFileWrites.ok.value(), 2u);
}

TEST_F(CoreRpcWithSpool, AReplyTheSpoolCannotKeepIsTakenAllTheSame) {
  std::filesystem::create_directory(statePath + ".late-1.tmp");
  core.queueReply(kTaskSubject, support::taskReply(42, "/recordings/42.mp3"), 400ms);
  ASSERT_FALSE(link->receiveTranscriptionTask(log.logger(), 100ms));
  ASSERT_TRUE(takeLate(*custody, counts, 1));
  EXPECT_EQ(heldIds(*custody), std::vector<std::int64_t>{42});
  EXPECT_EQ(counts.lateReplyFileWrites.failed.value(), 1u);
  std::vector<std::string> errors;
  for (const auto& r : log.records()) {
    if (r.level == "ERROR") errors.push_back(r.msg);
  }
  EXPECT_EQ(errors, std::vector<std::string>{"open " + statePath + ".late-1.tmp: is a directory"});
}

}  // namespace
