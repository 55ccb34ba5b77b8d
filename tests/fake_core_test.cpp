/*
 * Checks the fake core against a real broker, since other tests rely on what it records and
 * answers. Each test starts its own NatsServer, connects a FakeCore to it and sends requests
 * through a separate Requester connection, so every payload and reply crosses the broker. Between
 * them the tests cover reply order and recorded bytes, a withdrawn subscription, and recovery
 * after a broker restart.
 */
#include "tests/support/fake_core.h"

#include <gtest/gtest.h>
#include <nats/nats.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/nats_server.h"

namespace support {
namespace {

using namespace std::chrono_literals;

/// A plain requester, as the agent would be.
class Requester {
 public:
  explicit Requester(const std::string& url) {
    if (natsConnection_ConnectTo(&nc_, url.c_str()) != NATS_OK) throw std::runtime_error("requester: connect failed");
  }
  ~Requester() { natsConnection_Destroy(nc_); }

  /// The reply's bytes, or the request's status when it failed.
  std::pair<natsStatus, std::string> request(const std::string& subject, const std::string& payload,
                                             int timeoutMs = 2000) {
    natsMsg* reply = nullptr;
    // The length goes along with the pointer, so a payload with a zero byte inside is sent whole.
    natsStatus s = natsConnection_Request(&reply, nc_, subject.c_str(), payload.data(),
                                          static_cast<int>(payload.size()), timeoutMs);
    if (s != NATS_OK) return {s, ""};
    // The bytes are copied out by length before the message that owns them is destroyed.
    std::string bytes(natsMsg_GetData(reply), static_cast<std::size_t>(natsMsg_GetDataLength(reply)));
    natsMsg_Destroy(reply);
    return {s, bytes};
  }

 private:
  natsConnection* nc_ = nullptr;
};

TEST(FakeCoreTest, RecordsPayloadsAndServesQueuedThenDefaultReplies) {
  NatsServer server;
  FakeCore core(server.url());
  core.setReply("rpc.a", std::string("default"));
  core.queueReply("rpc.a", std::string("first\0bytes", 11));
  // An empty optional takes its turn in the queue but sends no answer, so the second request runs
  // into its 300 ms time-out.
  core.queueReply("rpc.a", std::nullopt);
  Requester requester(server.url());

  EXPECT_EQ(requester.request("rpc.a", "one"), std::pair(NATS_OK, std::string("first\0bytes", 11)));
  EXPECT_EQ(requester.request("rpc.a", "two", 300).first, NATS_TIMEOUT);
  // The queue is used up by now, so the default answers. The 7 bytes include the zero before the
  // closing brace.
  EXPECT_EQ(requester.request("rpc.a", std::string("{\"x\":\0}", 7)), std::pair(NATS_OK, std::string("default")));

  EXPECT_TRUE(core.waitForRequests("rpc.a", 3, 1s));
  // The unanswered request is recorded too.
  EXPECT_EQ(core.requests("rpc.a"), (std::vector<std::string>{"one", "two", std::string("{\"x\":\0}", 7)}));
  EXPECT_TRUE(core.requests("rpc.b").empty());
  EXPECT_FALSE(core.waitForRequests("rpc.a", 4, 50ms));
}

TEST(FakeCoreTest, UnsubscribedSubjectHasNoResponders) {
  NatsServer server;
  FakeCore core(server.url());
  core.setReply("rpc.a", std::string("ok"));
  Requester requester(server.url());
  ASSERT_EQ(requester.request("rpc.a", "").first, NATS_OK);

  core.unsubscribe("rpc.a");

  // With no subscriber left the broker says so at once, which is a different status from the
  // time-out of a silent core.
  EXPECT_EQ(requester.request("rpc.a", "").first, NATS_NO_RESPONDERS);
  core.subscribe("rpc.a");
  // The reply set before the subscription was dropped still applies.
  EXPECT_EQ(requester.request("rpc.a", ""), std::pair(NATS_OK, std::string("ok")));
}

TEST(FakeCoreTest, ServesAgainAfterTheBrokerRestarts) {
  NatsServer server;
  FakeCore core(server.url());
  core.setReply("rpc.a", std::string("ok"));

  server.stop();
  server.start();

  // The fake reconnects and subscribes again on its own.
  Requester requester(server.url());
  auto deadline = std::chrono::steady_clock::now() + 10s;
  std::pair<natsStatus, std::string> reply;
  // Requests may fail until the fake has subscribed again, so they are repeated for up to 10 s.
  do {
    reply = requester.request("rpc.a", "", 500);
  } while (reply.first != NATS_OK && std::chrono::steady_clock::now() < deadline);
  EXPECT_EQ(reply, std::pair(NATS_OK, std::string("ok")));
}

}  // namespace
}  // namespace support
