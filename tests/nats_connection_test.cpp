// The broker connection's own records: its loss and its return, told by the
// NATS client's callback thread, and never once the agent closes it, even
// when the client runs a callback after the close has returned.
#include "cmd/agent/nats_connection.h"

#include <gtest/gtest.h>
#include <nats/nats.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/agent_log.h"
#include "tests/support/nats_server.h"
#include "tests/support/recording_log.h"

namespace {

using namespace std::chrono_literals;

const support::RecordMatch kDisconnected{"WARN", "Disconnected from NATS"};
const support::RecordMatch kReconnected{"INFO", "Reconnected to NATS"};

agent::NatsSettings settingsFor(const support::NatsServer& broker) {
  agent::NatsSettings settings;
  settings.servers = {broker.url()};
  return settings;
}

/// Returns once the client has run every connection callback posted so far:
/// it runs them one at a time, in order, on one thread, so the closed
/// callback of a connection opened and closed now comes after all of them.
void drainClientCallbacks(const support::NatsServer& broker) {
  std::promise<void> closed;
  natsOptions* opts = nullptr;
  ASSERT_EQ(natsOptions_Create(&opts), NATS_OK);
  ASSERT_EQ(natsOptions_SetURL(opts, broker.url().c_str()), NATS_OK);
  ASSERT_EQ(
      natsOptions_SetClosedCB(
          opts, [](natsConnection*, void* done) { static_cast<std::promise<void>*>(done)->set_value(); }, &closed),
      NATS_OK);
  natsConnection* nc = nullptr;
  ASSERT_EQ(natsConnection_Connect(&nc, opts), NATS_OK);
  natsOptions_Destroy(opts);
  natsConnection_Close(nc);
  natsConnection_Destroy(nc);
  ASSERT_EQ(closed.get_future().wait_for(10s), std::future_status::ready);
}

bool waitForRecord(const support::RecordingLog& log, const support::RecordMatch& match, std::size_t count = 1) {
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  while (support::countRecords(log.records(), match) < count) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

TEST(NatsConnection, LossAndReturnAreLoggedWithTheServerAndTheAgentsCloseIsNoLoss) {
  struct Case {
    const char* name;
    std::vector<std::string> brokerArgs;
    std::string userInfo;  ///< written into the server's URL
    std::string shown;     ///< the same as the records show it
  } cases[] = {
      {"no credentials", {}, "", ""},
      {"a password in the URL", {"--user", "agent", "--pass", "pw-secret-9"}, "agent:pw-secret-9@", "agent:xxxxx@"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    support::NatsServer broker;
    broker.stop();
    broker.start(c.brokerArgs);
    const std::string address = "127.0.0.1:" + std::to_string(broker.port());
    agent::NatsSettings settings;
    settings.servers = {"nats://" + c.userInfo + address};
    support::RecordingLog log;
    auto nc = agent::openNatsConnection(settings, &log.logger());
    ASSERT_TRUE(nc) << nc.error().text;

    broker.stop();
    ASSERT_TRUE(waitForRecord(log, kDisconnected));
    broker.start(c.brokerArgs);
    ASSERT_TRUE(waitForRecord(log, kReconnected));
    nc->reset();
    broker.stop();
    broker.start();
    drainClientCallbacks(broker);

    const auto records = log.records();
    ASSERT_EQ(records.size(), 2u);
    for (const auto& record : records) EXPECT_EQ(record.attr("server"), "nats://" + c.shown + address) << record.line;
    EXPECT_TRUE(kDisconnected(records[0]));
    EXPECT_TRUE(kReconnected(records[1]));
  }
}

TEST(NatsConnection, CallbacksAfterTheCloseNeitherLogNorTouchWhatTheAgentFreed) {
  // The loss is posted to the client's callback thread as the broker goes;
  // the connection and then the logger go at once, before it may have run.
  support::NatsServer broker;
  auto log = std::make_unique<support::RecordingLog>();
  {
    auto nc = agent::openNatsConnection(settingsFor(broker), &log->logger());
    ASSERT_TRUE(nc) << nc.error().text;
    broker.stop();
  }
  const std::size_t written = log->records().size();
  log.reset();
  broker.start();
  drainClientCallbacks(broker);
  // Under the sanitizers a callback that reached the freed logger or its own
  // freed closure ends the test; otherwise at most the loss was told.
  EXPECT_LE(written, 1u);
}

TEST(NatsConnection, ConnectionTheClientGivesUpIsToldLostOnceAndClosedQuietly) {
  // The broker comes back demanding a password: the client closes the
  // connection for good, running its closed callback before the agent's.
  support::NatsServer broker;
  support::RecordingLog log;
  auto nc = agent::openNatsConnection(settingsFor(broker), &log.logger());
  ASSERT_TRUE(nc) << nc.error().text;
  broker.stop();
  broker.start({"--user", "a", "--pass", "b"});
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (natsConnection_Status(nc->get()) != NATS_CONN_STATUS_CLOSED) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the client kept the connection";
    std::this_thread::sleep_for(20ms);
  }
  nc->reset();
  broker.stop();
  broker.start();
  drainClientCallbacks(broker);
  EXPECT_EQ(support::countRecords(log.records(), kDisconnected), 1u);
  EXPECT_EQ(support::countRecords(log.records(), kReconnected), 0u);
}

TEST(NatsConnection, FailedFirstConnectLeavesNothingBehind) {
  // No callback runs for a connection that never was: the events are the
  // agent's to free (the leak check at exit sees them otherwise).
  support::NatsServer broker;
  const agent::NatsSettings settings = settingsFor(broker);
  broker.stop();
  support::RecordingLog log;
  auto nc = agent::openNatsConnection(settings, &log.logger());
  ASSERT_FALSE(nc);
  broker.start();
  drainClientCallbacks(broker);
  EXPECT_TRUE(log.records().empty());
}

}  // namespace
