// The broker going away under a running agent: killed and restarted, down
// while finished work waits, and giving the connection up for good. The agent
// is never restarted, and no finished transcription is lost or removed before
// the core holds it.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "cmd/agent/core_rpc.h"
#include "tests/support/agent_rig.h"
#include "tests/support/core_texts.h"

namespace {

using namespace std::chrono_literals;
using agent::kHandOverSubject;
using agent::kTaskSubject;
using support::LogRecord;
using support::SttJob;

/// The task request's error while the client is reconnecting.
const std::string kBrokerDown = "nats: connection to the broker is down, reconnecting";
const std::vector<std::string> kAuthArgs = {"--user", "a", "--pass", "b"};

SttJob finishedJob(int n) {
  return SttJob{.id = "old-" + std::to_string(n),
                .externalId = std::to_string(1000 + n),
                .status = 3,
                .transcription = R"({"text":"backlog )" + std::to_string(n) + R"("})"};
}

std::vector<std::string> idsOf(const std::vector<SttJob>& jobs) {
  std::vector<std::string> ids;
  for (const auto& job : jobs) ids.push_back(job.id);
  return ids;
}

std::multiset<std::string> asSet(const std::vector<std::string>& items) { return {items.begin(), items.end()}; }

/// The last "Checking results" before `index`: the start of the cycle that
/// wrote record `index`.
std::size_t cycleStart(const std::vector<LogRecord>& log, std::size_t index) {
  for (std::size_t i = std::min(index, log.size()); i-- > 0;) {
    if (log[i].msg == "Checking results") return i;
  }
  return log.size();
}

TEST(FaultBroker, KilledAndRestartedMidRunTheSameAgentResumes) {
  support::AgentRig rig(support::SttPeer::JobBook);
  rig.core.queueReply(kTaskSubject, support::taskReply(1, rig.dir.write("1.mp3", "audio one").string()));
  rig.core.queueReply(kTaskSubject, support::taskReply(2, rig.dir.write("2.mp3", "audio two").string()));
  rig.core.setReply(kTaskSubject, "[-8,null]");
  rig.core.setReply(kHandOverSubject, "[1,null]");
  auto& agent = rig.start();

  // Task 1 is uploaded; then the broker dies while its job finishes and a
  // backlog of finished jobs piles up.
  ASSERT_TRUE(rig.jobs().waitForUploads(1, 15s));
  rig.broker.stop();
  rig.jobs().finishAll();
  for (int n = 1; n <= 30; ++n) rig.jobs().add(finishedJob(n));
  const std::vector<SttJob> finished = rig.jobs().jobs();

  // The next cycle runs while the client reconnects: every hand-over and the
  // task request fail at once, and nothing is removed.
  ASSERT_TRUE(agent.waitFor({.msg = kBrokerDown}, 15s));
  EXPECT_TRUE(rig.stt.requestsTo("/remove").empty());
  {
    const auto log = agent.log();
    std::size_t failure = support::findRecord(log, {.msg = kBrokerDown});
    std::size_t start = cycleStart(log, failure);
    ASSERT_LT(start, failure);
    EXPECT_EQ(support::countRecords(log, {"ERROR", "Could not request transcription"}, start, failure), 31u);
    EXPECT_EQ(log[failure].level, "ERROR");
    // Waiting out the time-outs would take 31 x 10 s + 5 s.
    EXPECT_LT(support::millisBetween(log[start], log[failure]), 2000) << log[start].line << "\n" << log[failure].line;
  }

  rig.broker.start();
  // A later cycle hands everything over, has it removed and fetches task 2.
  ASSERT_TRUE(rig.stt.waitForRequests("/transcribe", 2, 30s));
  ASSERT_EQ(rig.stop(), 0);

  const auto handOvers = rig.core.requests(kHandOverSubject);
  for (const auto& job : finished) {
    EXPECT_EQ(std::ranges::count(handOvers, handOverPayload(job)), 1) << job.id;
  }
  EXPECT_EQ(handOvers.size(), finished.size());
  EXPECT_EQ(asSet(rig.jobs().removed()), asSet(idsOf(finished)));
  EXPECT_TRUE(rig.jobs().removedEarly().empty());
  EXPECT_EQ(rig.jobs().uploads(), (std::map<std::string, int>{{"1", 1}, {"2", 1}}));
  ASSERT_EQ(rig.jobs().jobs().size(), 1u);
  EXPECT_EQ(rig.jobs().jobs()[0].id, "job-2");

  const auto log = rig.log();
  EXPECT_EQ(support::countRecords(log, {.msg = "Connected to NATS"}), 1u) << "the connection was opened anew";
  EXPECT_EQ(support::countRecords(log, {.msg = "NATS connection closed, connecting again"}), 0u);
  EXPECT_TRUE(support::containsInOrder(
      log, {{.msg = "Stopping polling"}, {.msg = "Done"}, {.msg = "Closing NATS connection"}}));
}

TEST(FaultBroker, StopSignalWhileTheBrokerIsDownIsServedWithoutWaitingOutTimeOuts) {
  // The signal arrives while the cycle's poll is being answered, so the cycle
  // runs on (sending no hand-over, then its task request) before it is served.
  std::atomic<support::AgentProcess*> toStop{nullptr};
  std::atomic<std::chrono::steady_clock::time_point::rep> signalledAt{0};
  support::AgentRig rig(support::SttPeer::JobBook);
  rig.jobs().setObserver([&](const support::RecordedRequest& request) {
    if (request.path != "/poll_all") return;
    if (auto* agent = toStop.exchange(nullptr)) {
      signalledAt = std::chrono::steady_clock::now().time_since_epoch().count();
      agent->signal(SIGTERM);
    }
  });
  for (int n = 1; n <= 30; ++n) rig.jobs().add(finishedJob(n));
  const std::vector<SttJob> held = rig.jobs().jobs();
  rig.core.setReply(kHandOverSubject, "[1,null]");
  rig.core.setReply(kTaskSubject, "[-8,null]");
  auto& agent = rig.start();
  ASSERT_TRUE(agent.waitFor({.msg = "Connected to NATS"}, 10s));
  rig.broker.stop();
  toStop = &agent;

  ASSERT_EQ(agent.waitExit(20s), 0);
  const auto exitedAt = std::chrono::steady_clock::now();
  ASSERT_NE(signalledAt.load(), 0) << "no poll was made";
  const std::chrono::steady_clock::time_point signalled{std::chrono::steady_clock::duration(signalledAt.load())};
  // 30 hand-overs and a task request would wait 305 s if they waited out
  // their time-outs.
  EXPECT_LT(exitedAt - signalled, 5s);

  const auto log = rig.log();
  // The notice of the stop comes within a fraction of a second, which the
  // rest of this cycle may not last: it may be anywhere after the poll, or
  // missing.
  const std::string notice = "Stop requested; finishing the current cycle";
  EXPECT_LE(support::countRecords(log, {"INFO", notice}), 1u);
  auto msgs = support::messagesOf(log);
  std::erase(msgs, notice);
  std::size_t start = support::findRecord(log, {.msg = "Checking results"});
  ASSERT_LT(start, log.size());
  // With the stop pending no hand-over is tried; the poll's task request
  // still is, and fails at once.
  EXPECT_EQ(support::countRecords(log, {"ERROR", "Could not request transcription"}, start), 0u);
  const std::vector<std::string> tail = {"Nothing to do, requesting tasks from vek-core",
                                         "Sending [[],{}]",
                                         kBrokerDown,
                                         "Stopping polling",
                                         "Done",
                                         "Closing NATS connection"};
  ASSERT_GE(msgs.size(), tail.size());
  EXPECT_EQ(std::vector<std::string>(msgs.end() - static_cast<std::ptrdiff_t>(tail.size()), msgs.end()), tail);

  // Nothing was removed; the service still holds every job for a later run.
  EXPECT_TRUE(rig.stt.requestsTo("/remove").empty());
  EXPECT_EQ(idsOf(rig.jobs().jobs()), idsOf(held));
}

/// How many ERROR records follow the `nth` record whose message is `msg`.
std::size_t errorsAfter(const std::vector<LogRecord>& log, const std::string& msg, int nth) {
  std::size_t at = log.size();
  for (std::size_t i = 0, seen = 0; i < log.size(); ++i) {
    if (log[i].msg == msg && ++seen == static_cast<std::size_t>(nth)) at = i;
  }
  return at == log.size() ? 0 : support::countRecords(log, {.level = "ERROR"}, at + 1);
}

/// Opens a fake core on `broker`, serving both subjects.
std::unique_ptr<support::FakeCore> serveCore(const support::NatsServer& broker) {
  auto core = std::make_unique<support::FakeCore>(broker.url());
  core->setReply(kHandOverSubject, "[1,null]");
  core->setReply(kTaskSubject, "[-8,null]");
  return core;
}

TEST(FaultBroker, ConnectionGivenUpForGoodIsOpenedAgainAndAStopEndsTheAttempts) {
  // The broker's restarts with a password close the fake core's connection
  // for good as well, so each later phase gets a fresh one. A new core joins
  // the list before the removal check can look for what it received.
  std::mutex coresMutex;
  std::vector<std::unique_ptr<support::FakeCore>> laterCores;
  support::AgentRig rig(support::SttPeer::JobBook);
  rig.core.setReply(kHandOverSubject, "[1,null]");
  rig.core.setReply(kTaskSubject, "[-8,null]");
  auto handOvers = [&] {
    std::lock_guard lock(coresMutex);
    std::vector<std::string> all = rig.core.requests(kHandOverSubject);
    for (const auto& core : laterCores) {
      auto some = core->requests(kHandOverSubject);
      all.insert(all.end(), some.begin(), some.end());
    }
    return all;
  };
  rig.jobs().setRemovalCheck(support::heldByCore(handOvers));
  rig.jobs().add(finishedJob(1));
  auto& agent = rig.start();

  // Before the fault: the first job is handed over and removed. The broker is
  // restarted between cycles (a request in flight would wait for its reply).
  const support::RecordMatch cycleEnd{.msg = "VEK has no more recordings to transcribe"};
  ASSERT_TRUE(agent.waitFor(cycleEnd, 15s));
  ASSERT_EQ(rig.stt.requestsTo("/remove").size(), 1u);

  // The broker comes back demanding a password: the client gives the
  // connection up, and the agent reconnects with the start-up rules.
  rig.broker.stop();
  rig.broker.start(kAuthArgs);
  rig.jobs().add(finishedJob(2));
  const std::string closed = "NATS connection closed, connecting again";
  ASSERT_TRUE(agent.waitFor({.msg = closed}, 15s));
  const std::size_t pollsAtClose = rig.stt.requestsTo("/poll_all").size();
  ASSERT_TRUE(agent.waitForLog([&](const auto& log) { return errorsAfter(log, closed, 1) >= 2; }, 10s))
      << "fewer than two failed attempts after the close";
  EXPECT_EQ(rig.stt.requestsTo("/poll_all").size(), pollsAtClose) << "polled without a connection";

  rig.broker.stop();
  rig.broker.start();
  {
    std::lock_guard lock(coresMutex);
    laterCores.push_back(serveCore(rig.broker));
  }
  ASSERT_TRUE(agent.waitFor(cycleEnd, 15s, 2)) << "no cycle after the reconnection";
  ASSERT_EQ(rig.stt.requestsTo("/remove").size(), 2u);
  EXPECT_GT(rig.stt.requestsTo("/poll_all").size(), pollsAtClose);

  // Given up once more, and a stop signal during the attempts ends the run.
  rig.broker.stop();
  rig.broker.start(kAuthArgs);
  ASSERT_TRUE(agent.waitFor({.msg = closed}, 20s, 2));
  ASSERT_TRUE(agent.waitForLog([&](const auto& log) { return errorsAfter(log, closed, 2) >= 1; }, 10s));
  ASSERT_EQ(rig.stop(10s), 0);

  const auto log = rig.log();
  // Each give-up: the close, then one ERROR per attempt every two seconds.
  std::size_t firstClose = support::findRecord(log, {.msg = closed});
  std::size_t reconnected = support::findRecord(log, {.msg = "Connected to NATS"}, firstClose);
  ASSERT_LT(reconnected, log.size());
  EXPECT_EQ(log[firstClose].level, "ERROR");
  std::vector<const LogRecord*> attempts;
  for (std::size_t i = firstClose + 1; i < reconnected; ++i) {
    EXPECT_EQ(log[i].level, "ERROR") << log[i].line;
    attempts.push_back(&log[i]);
  }
  ASSERT_GE(attempts.size(), 2u);
  for (std::size_t i = 1; i < attempts.size(); ++i) {
    double gap = support::millisBetween(*attempts[i - 1], *attempts[i]);
    EXPECT_GT(gap, 1500) << attempts[i]->line;
    EXPECT_LT(gap, 3500) << attempts[i]->line;
  }
  // The cycle runs at once on the new connection.
  EXPECT_EQ(log.at(reconnected + 1).msg, "Checking results");

  std::size_t secondClose = support::findRecord(log, {.msg = closed}, reconnected);
  ASSERT_LT(secondClose, log.size());
  ASSERT_GE(log.size(), secondClose + 5);
  for (std::size_t i = secondClose + 1; i + 3 < log.size(); ++i) EXPECT_EQ(log[i].level, "ERROR") << log[i].line;
  // The agent was running: the stop ends it as any stop between cycles does,
  // not as an interrupted start.
  EXPECT_EQ(log[log.size() - 3].msg, "Stopping polling");
  EXPECT_EQ(log[log.size() - 3].level, "INFO");
  EXPECT_EQ(log[log.size() - 2].msg, "Done");
  EXPECT_EQ(log[log.size() - 1].msg, "Closing NATS connection");
  EXPECT_EQ(support::countRecords(log, {.msg = "Stopping polling"}), 1u);
  EXPECT_EQ(support::countRecords(log, {.msg = "interrupt"}), 0u);

  // Both jobs reached the core once and were removed only then.
  const auto all = handOvers();
  EXPECT_EQ(std::ranges::count(all, handOverPayload(finishedJob(1))), 1);
  EXPECT_EQ(std::ranges::count(all, handOverPayload(finishedJob(2))), 1);
  EXPECT_EQ(rig.jobs().removed(), (std::vector<std::string>{"old-1", "old-2"}));
  EXPECT_TRUE(rig.jobs().removedEarly().empty());
  EXPECT_TRUE(rig.jobs().jobs().empty());
}

}  // namespace
