// The task replies over a broker that gives the agent, the core and everyone
// else permissions of their own, as README.md's example configures it.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "cmd/agent/core_rpc.h"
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
using agent::kTaskSubject;

struct User {
  const char* name;
  const char* passwordVariable;  ///< as the README's example names it
  const char* password;
};
constexpr User kAgent{"agent-01", "$AGENT_01_PASSWORD", "agent-pw-1"};
constexpr User kCore{"core", "$CORE_PASSWORD", "core-pw-2"};
constexpr User kMonitor{"monitor", "$MONITOR_PASSWORD", "monitor-pw-3"};
/// Not in the README: a client that may also publish on the inboxes, as every
/// client may on a broker without permissions.
constexpr User kPeer{"peer", "$PEER_PASSWORD", "peer-pw-4"};
constexpr std::string_view kPeerEntry =
    R"(        { user: peer, password: $PEER_PASSWORD, permissions: { publish: ["_INBOX.>"], subscribe: ["_INBOX.>"] } })";

/// The broker configuration of README.md's "Securing the reply subjects",
/// with the test's passwords in place of its variables and the peer's user
/// added; empty when the README has no such example.
std::string brokerAuthorization() {
  std::ifstream in(std::filesystem::path(AGENT_SOURCE_DIR) / "README.md");
  std::string block;
  bool inSection = false;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("#")) inSection = line == "### Securing the reply subjects";
    if (!inSection || (block.empty() && line != "    authorization {")) continue;
    if (line == "      ]") block += std::string(kPeerEntry) + "\n";
    block += line + "\n";
    if (line == "    }") break;
  }
  if (!block.ends_with("      ]\n    }\n")) return "";
  for (const User& user : {kAgent, kCore, kMonitor, kPeer}) {
    const std::string variable = user.passwordVariable;
    for (auto at = block.find(variable); at != std::string::npos; at = block.find(variable)) {
      block.replace(at, variable.size(), user.password);
    }
  }
  return block;
}

class ReplyPermissions : public ::testing::Test {
 protected:
  support::TempDir dir;
  support::NatsServer broker;
  std::optional<support::FakeCore> core;
  support::RecordingLog log;
  metrics::AgentMetrics counts{"test"};
  std::optional<agent::TaskCustody> custody;
  natsConnection* nc = nullptr;
  std::optional<agent::CoreLink> link;

  std::string urlAs(const User& user) const {
    return fmt::format("nats://{}:{}@127.0.0.1:{}", user.name, user.password, broker.port());
  }

  void SetUp() override {
    const std::string authorization = brokerAuthorization();
    ASSERT_NE(authorization, "") << "README.md shows no broker authorization";
    broker.stop();
    broker.start({"-c", dir.write("broker.conf", authorization).string()});
    core.emplace(urlAs(kCore));
    ASSERT_EQ(natsConnection_ConnectTo(&nc, urlAs(kAgent).c_str()), NATS_OK);
    custody.emplace(log.logger(), counts);
    link.emplace(nc, log.logger(), custody->lateReplyHook());
  }
  void TearDown() override {
    link.reset();
    natsConnection_Destroy(nc);
  }

  /// The subjects of the replies to answered requests the agent dropped.
  std::vector<std::string> dropped() const {
    std::vector<std::string> subjects;
    for (const auto& r : log.records()) {
      if (r.msg == "Reply to an answered task request ignored") subjects.push_back(r.attr("subject").value_or(""));
    }
    return subjects;
  }
};

TEST_F(ReplyPermissions, TheCoreAnswersThroughItsResponsePermission) {
  core->queueReply(kTaskSubject, support::taskReply(41, "/recordings/41.mp3"));
  auto task = link->receiveTranscriptionTask(log.logger());
  ASSERT_TRUE(task.has_value()) << task.error().text;
  EXPECT_EQ(task->Id, 41);
}

TEST_F(ReplyPermissions, ClientsOffTheInboxesNeitherSeeNorAnswerTheAgentsRequests) {
  // The monitor sees the agent's requests, and tries every way to its replies.
  support::ReplyForger watcher(urlAs(kMonitor), "rpc.vek.>");
  const std::vector<std::string> tries = {"_INBOX.>", ">", "*.>", "*.*.*"};
  std::vector<std::unique_ptr<support::ReplyForger>> readers;
  for (const std::string& subject : tries) {
    readers.push_back(std::make_unique<support::ReplyForger>(urlAs(kMonitor), subject));
  }
  EXPECT_NE(readers[0]->lastError().find("Permissions Violation for Subscription to \"_INBOX.>\""), std::string::npos)
      << readers[0]->lastError();
  // A client of the core's user that was not asked.
  support::ReplyForger idleCore(urlAs(kCore), "rpc.vek.recording.none");
  support::ReplyForger peer(urlAs(kPeer));

  core->queueReply(kTaskSubject, support::taskReply(41, "/recordings/41.mp3"));
  core->setReply(kTaskSubject, std::nullopt);
  ASSERT_TRUE(link->receiveTranscriptionTask(log.logger()).has_value());
  ASSERT_FALSE(link->receiveTranscriptionTask(log.logger(), 100ms).has_value());
  const std::vector<support::ReplyForger::Seen> requests = {watcher.next().value(), watcher.next().value()};
  ASSERT_EQ(requests[0].subject, kTaskSubject);
  ASSERT_EQ(requests[1].subject, kTaskSubject);
  // The second request is still open: its first reply would be taken.
  const std::string open = requests[1].replyTo;
  watcher.publish(open, support::taskReply(98, "/etc/shadow"));
  idleCore.publish(open, support::taskReply(99, "/etc/shadow"));
  for (support::ReplyForger* client : {&watcher, &idleCore}) {
    EXPECT_NE(client->lastError().find("Permissions Violation for Publish to \"" + open + "\""), std::string::npos)
        << client->lastError();
  }
  peer.publish(open, support::taskReply(43, "/recordings/43.mp3"));
  ASSERT_TRUE(support::takeLate(*custody, counts, 1));
  EXPECT_EQ(support::heldIds(*custody), std::vector<std::int64_t>{43});

  // Once a later message on the inboxes has come, the broker has delivered
  // every earlier one to whoever may read it.
  peer.publish("_INBOX.end", "");
  std::vector<std::string> onInboxes;
  for (std::string subject; subject != "_INBOX.end";) {
    subject = peer.nextReplySubject();
    ASSERT_NE(subject, "");
    onInboxes.push_back(subject);
  }
  EXPECT_EQ(onInboxes, (std::vector<std::string>{requests[0].replyTo, open, "_INBOX.end"}));
  for (std::size_t i = 0; i < tries.size(); ++i) {
    std::vector<std::string> replies;
    for (const std::string& subject : readers[i]->takeSeen()) {
      if (subject.starts_with("_INBOX.")) replies.push_back(subject);
    }
    EXPECT_EQ(replies, std::vector<std::string>{}) << tries[i];
  }
}

TEST_F(ReplyPermissions, AClientThatMayPublishOnTheInboxesForgesASecondReplyThatTheAgentDrops) {
  // Another agent of the same user reads the inboxes but cannot answer.
  support::ReplyForger sibling(urlAs(kAgent));
  support::ReplyForger peer(urlAs(kPeer));
  core->queueReply(kTaskSubject, support::taskReply(41, "/recordings/41.mp3"));
  auto task = link->receiveTranscriptionTask(log.logger());
  ASSERT_TRUE(task.has_value()) << task.error().text;
  EXPECT_EQ(task->Id, 41);
  const std::string answered = sibling.nextReplySubject();
  ASSERT_NE(answered, "");
  ASSERT_EQ(peer.nextReplySubject(), answered);
  sibling.publish(answered, support::taskReply(98, "/etc/shadow"));
  EXPECT_NE(sibling.lastError().find("Permissions Violation for Publish to \"" + answered + "\""), std::string::npos)
      << sibling.lastError();
  peer.publish(answered, support::taskReply(99, "/root/.ssh/id_ed25519"));
  EXPECT_EQ(peer.nextReplySubject(), answered);  // the broker let it through

  // The record is written on the client's thread.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (dropped().empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(dropped(), std::vector<std::string>{answered});
  custody->takeLateReplies();
  EXPECT_TRUE(custody->held().empty());
  EXPECT_EQ(counts.lateTaskReplies.task.value() + counts.lateTaskReplies.ignored.value(), 0u);
}

TEST_F(ReplyPermissions, TheCoreAnswersAKilledRunsRequestToTheNextRunOnTheKeptInbox) {
  const agent::ReplyInbox kept{.prefix = agent::newInboxPrefix().value(),
                               .earlierLivesUntil = std::chrono::steady_clock::now() + 1h};
  // A client of the core's user that holds its answer back.
  support::ReplyForger slowCore(urlAs(kCore), std::string(kTaskSubject));
  core->setReply(kTaskSubject, std::nullopt);
  link.reset();
  natsConnection* killed = nullptr;
  ASSERT_EQ(natsConnection_ConnectTo(&killed, urlAs(kAgent).c_str()), NATS_OK);
  {
    agent::CoreLink run(killed, log.logger(), {}, kept);
    ASSERT_FALSE(run.receiveTranscriptionTask(log.logger(), 100ms).has_value());
  }
  natsConnection_Destroy(killed);
  const auto request = slowCore.next();
  ASSERT_TRUE(request.has_value());
  ASSERT_TRUE(request->replyTo.starts_with(kept.prefix + ".")) << request->replyTo;

  link.emplace(nc, log.logger(), custody->lateReplyHook(), kept);
  ASSERT_EQ(natsConnection_Flush(nc), NATS_OK);
  // The monitor tries the kept inbox's four tokens.
  support::ReplyForger reader(urlAs(kMonitor), "*.*.*.*");
  slowCore.publish(request->replyTo, support::taskReply(42, "/recordings/42.mp3"));
  EXPECT_EQ(slowCore.lastError(), "");
  ASSERT_TRUE(support::takeLate(*custody, counts, 1));
  EXPECT_EQ(support::heldIds(*custody), std::vector<std::int64_t>{42});
  std::vector<std::string> replies;
  for (const std::string& subject : reader.takeSeen()) {
    if (subject.starts_with("_INBOX.")) replies.push_back(subject);
  }
  EXPECT_EQ(replies, std::vector<std::string>{});
}

}  // namespace
