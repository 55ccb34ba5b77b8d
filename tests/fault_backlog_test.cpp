// A service that comes back with a large backlog of finished jobs: all of it
// is handed over and removed in the one cycle that sees it.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "cmd/agent/core_rpc.h"
#include "tests/support/agent_log.h"
#include "tests/support/agent_process.h"
#include "tests/support/fake_core.h"
#include "tests/support/fake_stt.h"
#include "tests/support/nats_server.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;

const std::string kTask{agent::kTaskSubject};
const std::string kHandOver{agent::kHandOverSubject};

TEST(FaultBacklog, TenThousandFinishedJobsAreHandedOverAndRemovedInOneCycle) {
  constexpr int kJobs = 10'000;
  std::string listing = "[";
  std::string removal = R"({"ids":[)";
  std::vector<std::string> handOvers;
  for (int n = 1; n <= kJobs; ++n) {
    const std::string sep = n == 1 ? "" : ",";
    listing += fmt::format(R"({}{{"id":"job-{}","status":3,"external_id":"{}","transcription":{{"text":"words {}"}}}})",
                           sep, n, n, n);
    removal += fmt::format(R"({}"job-{}")", sep, n);
    handOvers.push_back(fmt::format(R"([["{}",{{"text":"words {}"}}],{{}}])", n, n));
  }
  listing += "]";
  removal += "]}";

  support::NatsServer broker;
  support::FakeCore core(broker.url());
  support::FakeStt stt;
  support::TempDir dir;
  core.setReply(kHandOver, "[1,null]");
  core.setReply(kTask, "[-8,null]");
  stt.queueReply("/poll_all", {.status = 200, .body = listing});
  stt.setReply("/poll_all", 200, "[]");
  stt.setReply("/remove", 200, "");
  // How many hand-overs the core held when the removal arrived.
  std::atomic<std::size_t> heldAtRemoval{0};
  stt.setHook("/remove", [&](const support::RecordedRequest&, support::SttReply&) {
    heldAtRemoval = core.requests(kHandOver).size();
  });
  dir.write("config.yml", support::agentConfig("127.0.0.1", broker.port(), stt.url()));
  support::AgentProcess agent({}, dir.path());
  support::LogOnFailure logOnFailure(agent);

  // Waiting on the log would rescan its megabytes at every write. A stop
  // during the cycle's last step is served once the cycle has ended.
  ASSERT_TRUE(stt.waitForRequests("/remove", 1, 120s));
  ASSERT_TRUE(core.waitForRequests(kTask, 1, 10s));
  agent.signal(SIGTERM);
  ASSERT_EQ(agent.waitExit(15s), 0);

  EXPECT_TRUE(core.requests(kHandOver) == handOvers) << "the hand-overs differ from the listing, in content or order";
  EXPECT_EQ(core.requests(kHandOver).size(), handOvers.size());
  const auto removals = stt.requestsTo("/remove");
  ASSERT_EQ(removals.size(), 1u);
  EXPECT_TRUE(removals[0].body == removal) << "the removal differs from the listing's ids, in content or order";
  EXPECT_EQ(heldAtRemoval.load(), static_cast<std::size_t>(kJobs));

  auto log = support::parseLog(agent.stderrLines());
  const std::size_t start = support::findRecord(log, "Checking results");
  const std::size_t cleared =
      support::findRecord(log, "Transcription processed and handed over, clearing 10000 transcriptions");
  const std::size_t end = support::findRecord(log, "VEK has no more recordings to transcribe");
  ASSERT_LT(cleared, end);
  ASSERT_LT(end, log.size());
  EXPECT_EQ(support::countRecords(log, "DEBUG", "Checking results", 0, end), 1u)
      << "the backlog took more than one cycle";
  EXPECT_EQ(support::countRecords(log, "DEBUG", "Handing transcription over to core"), static_cast<std::size_t>(kJobs));
  const double cycleMs = support::millisBetween(log[start], log[end]);
  RecordProperty("backlog_cycle_ms", static_cast<int>(cycleMs));
  EXPECT_LT(cycleMs, 60'000);
}

}  // namespace
