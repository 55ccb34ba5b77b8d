// The STT service answering with a body that never ends, under the running
// agent: the agent reads what it uses, drops the connection, and a stop is
// served at once.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/support/agent_log.h"
#include "tests/support/agent_rig.h"
#include "tests/support/raw_http_peer.h"

namespace {

using namespace std::chrono_literals;

TEST(FaultSttReply, StopDuringARefusedPollWithAnEndlessBodyIsServedAtOnce) {
  support::RawHttpPeer stt;
  support::AgentRig rig;
  stt.setReply("/poll_all",
               {.bytes = "HTTP/1.1 500 Internal Server Error\r\n\r\n", .then = support::RawReply::Then::Endless});
  rig.start(stt.url());

  ASSERT_TRUE(stt.waitForRequests(1, 15s));
  // The body would take the peer many seconds to send in full.
  ASSERT_EQ(rig.stop(8s), 0);

  ASSERT_TRUE(stt.waitForExchanges(1, 10s));
  EXPECT_TRUE(stt.exchanges()[0].clientHungUp);
  const auto log = rig.log();
  const std::vector<std::string> tail = {"Checking results", "Invalid response from poll", "Stopping polling", "Done",
                                         "Closing NATS connection"};
  const auto msgs = support::messagesOf(log);
  ASSERT_GE(msgs.size(), tail.size());
  EXPECT_EQ(std::vector<std::string>(msgs.end() - static_cast<std::ptrdiff_t>(tail.size()), msgs.end()), tail);
  EXPECT_EQ(log[log.size() - 4].attr("message"), std::string(512, 'x'));
}

}  // namespace
