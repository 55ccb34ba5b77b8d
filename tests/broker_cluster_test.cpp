// The real binary against a three-node broker cluster on loopback, given a
// list of servers: a node that is down at start, and the node it is connected
// to dying mid-run.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cmd/agent/core_rpc.h"
#include "tests/support/agent_rig.h"
#include "tests/support/core_texts.h"

namespace {

using namespace std::chrono_literals;
using agent::kHandOverSubject;
using agent::kTaskSubject;
using support::SttJob;

/// A node's cluster port and the command line that joins it to the others.
struct ClusterNode {
  int routePort = support::freePort();
};

std::vector<std::string> clusterArgs(const ClusterNode& self, const std::vector<ClusterNode>& nodes) {
  std::string routes;
  for (const ClusterNode& node : nodes) {
    if (node.routePort == self.routePort) continue;
    if (!routes.empty()) routes += ",";
    routes += fmt::format("nats://127.0.0.1:{}", node.routePort);
  }
  return {"--cluster_name", "agents", "--cluster", fmt::format("nats://127.0.0.1:{}", self.routePort),
          "--routes",       routes};
}

SttJob finishedJob(int n) {
  return SttJob{.id = "done-" + std::to_string(n),
                .externalId = std::to_string(2000 + n),
                .status = 3,
                .transcription = R"({"text":"cluster )" + std::to_string(n) + R"("})"};
}

// The core sits on node C. The agent is given A (down) and B only: it
// connects to B at once, and once B dies it can only reach the core through C,
// which it learned of from the cluster.
TEST(BrokerCluster, FirstServerDownThenConnectedNodeKilledBacklogReachesTheCoreThroughAnother) {
  const std::vector<ClusterNode> nodes(3);
  support::AgentRig rig(support::SttPeer::JobBook);
  rig.core.setReply(kTaskSubject, "[-8,null]");
  rig.core.setReply(kHandOverSubject, "[1,null]");
  support::NatsServer a;
  a.stop();
  support::NatsServer b;
  b.stop();
  b.start(clusterArgs(nodes[1], nodes));
  rig.broker.stop();
  rig.broker.start(clusterArgs(nodes[2], nodes));

  rig.dir.write("cluster.yml", fmt::format("nats:\n  servers: ['nats://127.0.0.1:{}', 'nats://127.0.0.1:{}']\n"
                                           "stt_service:\n  host: {}\n  username: agent-01\n",
                                           a.port(), b.port(), rig.stt.url()));
  const auto startedAt = std::chrono::steady_clock::now();
  auto& agent = rig.start({}, {"cluster.yml"});
  ASSERT_TRUE(agent.waitFor({.msg = "Connected to NATS"}, 15s));
  EXPECT_LT(std::chrono::steady_clock::now() - startedAt, 1500ms) << "the next server was not tried at once";
  // A task request answered by the core on C shows the route from B works.
  ASSERT_TRUE(rig.core.waitForRequests(kTaskSubject, 1, 30s));
  {
    const auto log = agent.log();
    const std::string connecting =
        fmt::format("Connecting to NATS on nats://127.0.0.1:{}, nats://127.0.0.1:{}", a.port(), b.port());
    EXPECT_EQ(support::countRecords(log, {.level = "INFO", .msg = connecting}), 1u);
    EXPECT_EQ(support::countRecords(log, {.level = "ERROR", .msg = ""}), 0u);
  }

  b.stop();
  for (int n = 1; n <= 20; ++n) rig.jobs().add(finishedJob(n));
  const std::vector<SttJob> finished = rig.jobs().jobs();
  ASSERT_TRUE(rig.core.waitForRequests(kHandOverSubject, finished.size(), 60s));
  ASSERT_TRUE(rig.stt.waitForRequests("/remove", 1, 30s));
  // The removal of the last ones may come a cycle later.
  for (int i = 0; i < 100 && rig.jobs().removed().size() < finished.size(); ++i) std::this_thread::sleep_for(100ms);
  ASSERT_EQ(rig.stop(), 0);

  const auto handOvers = rig.core.requests(kHandOverSubject);
  for (const auto& job : finished) {
    EXPECT_GE(std::ranges::count(handOvers, handOverPayload(job)), 1) << job.id;
  }
  const std::vector<std::string> removedIds = rig.jobs().removed();
  const std::multiset<std::string> removed(removedIds.begin(), removedIds.end());
  for (const auto& job : finished) EXPECT_EQ(removed.count(job.id), 1u) << job.id;
  EXPECT_TRUE(rig.jobs().removedEarly().empty());
  EXPECT_TRUE(rig.jobs().jobs().empty());
}

}  // namespace
