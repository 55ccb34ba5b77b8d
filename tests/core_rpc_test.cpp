// The two core calls against a real broker and the fake core.
#include "cmd/agent/core_rpc.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <variant>

#include "tests/support/fake_core.h"
#include "tests/support/nats_server.h"
#include "tests/support/recording_log.h"

namespace {

using namespace std::chrono_literals;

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
  auto task = link->receiveTask(log.logger());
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
    auto task = link->receiveTask(log.logger());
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
    auto task = link->receiveTask(log.logger());
    std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_FALSE(task.has_value());
    EXPECT_TRUE(std::holds_alternative<sys::Error>(task.error()));
    EXPECT_EQ(out, std::string(reply) + "\n");
  }
}

TEST_F(CoreRpc, NoResponderFailsAtOnce) {
  const auto start = std::chrono::steady_clock::now();
  auto task = link->receiveTask(log.logger());
  ASSERT_FALSE(task.has_value());
  EXPECT_TRUE(std::holds_alternative<sys::Error>(task.error()));
  EXPECT_FALSE(link->handOver("1", "").has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
}

TEST_F(CoreRpc, SilentCoreTimesOut) {
  core.setReply(kTaskSubject, std::nullopt);
  core.setReply(kHandOverSubject, std::nullopt);
  auto task = link->receiveTask(log.logger(), 300ms);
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
  EXPECT_FALSE(link->receiveTask(log.logger()).has_value());
}

}  // namespace
