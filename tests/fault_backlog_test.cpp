// A service that comes back with a large backlog of finished jobs: all of it
// is handed over and removed in the one cycle that sees it.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "cmd/agent/core_rpc.h"
#include "tests/support/agent_rig.h"

namespace {

using namespace std::chrono_literals;
using agent::kHandOverSubject;
using agent::kTaskSubject;

// The expected removal body and hand-overs are built alongside the listing, in the same order, so
// the agent's output can be compared exactly.
TEST(FaultBacklog, TenThousandFinishedJobsAreHandedOverAndRemovedInOneCycle) {
  constexpr int kJobs = 10'000;
  std::string listing = "[";
  std::string removal = R"({"ids":[)";
  std::vector<std::string> handOvers;
  for (int n = 1; n <= kJobs; ++n) {
    const std::string sep = n == 1 ? "" : ",";
    // Doubled braces are literal ones: n = 2 gives
    // ,{"id":"job-2","status":3,"external_id":"2","transcription":{"text":"words 2"}}.
    listing += fmt::format(R"({}{{"id":"job-{}","status":3,"external_id":"{}","transcription":{{"text":"words {}"}}}})",
                           sep, n, n, n);
    removal += fmt::format(R"({}"job-{}")", sep, n);
    // The core gets the external id and the transcription unchanged: for n = 2,
    // [["2",{"text":"words 2"}],{}].
    handOvers.push_back(fmt::format(R"([["{}",{{"text":"words {}"}}],{{}}])", n, n));
  }
  listing += "]";
  removal += "]}";

  // How many hand-overs the core held when the removal arrived.
  std::atomic<std::size_t> heldAtRemoval{0};
  // Declared after the counter, so the rig, whose hook writes to the counter, is destroyed first.
  support::AgentRig rig;
  rig.core.setReply(kHandOverSubject, "[1,null]");
  rig.core.setReply(kTaskSubject, "[-8,null]");
  // Only the first poll sees the backlog; later polls get an empty list.
  rig.stt.queueReply("/poll_all", {.status = 200, .body = listing});
  rig.stt.setReply("/poll_all", 200, "[]");
  rig.stt.setReply("/remove", 200, "");
  // Counting inside the hook fixes the order: a removal sent before the last hand-over would show
  // fewer than 10,000.
  rig.stt.setHook("/remove", [&](const support::RecordedRequest&, support::SttReply&) {
    heldAtRemoval = rig.core.requests(kHandOverSubject).size();
  });
  rig.start();

  // A stop during the cycle's last step is served once the cycle has ended.
  ASSERT_TRUE(rig.stt.waitForRequests("/remove", 1, 120s));
  // The task request follows the removal, so waiting for it lets the cycle reach its last step
  // before the stop.
  ASSERT_TRUE(rig.core.waitForRequests(kTaskSubject, 1, 10s));
  ASSERT_EQ(rig.stop(), 0);

  // Compared inside EXPECT_TRUE so that a mismatch does not print thousands of strings; the size
  // check below still shows a wrong count.
  EXPECT_TRUE(rig.core.requests(kHandOverSubject) == handOvers)
      << "the hand-overs differ from the listing, in content or order";
  EXPECT_EQ(rig.core.requests(kHandOverSubject).size(), handOvers.size());
  const auto removals = rig.stt.requestsTo("/remove");
  ASSERT_EQ(removals.size(), 1u);
  EXPECT_TRUE(removals[0].body == removal) << "the removal differs from the listing's ids, in content or order";
  EXPECT_EQ(heldAtRemoval.load(), static_cast<std::size_t>(kJobs));

  const auto log = rig.log();
  const std::size_t start = support::findRecord(log, {.msg = "Checking results"});
  const std::size_t cleared =
      support::findRecord(log, {.msg = "Transcription processed and handed over, clearing 10000 transcriptions"});
  const std::size_t end = support::findRecord(log, {.msg = "VEK has no more recordings to transcribe"});
  // A search without a match returns the log's size, so these two checks also prove that both
  // records exist.
  ASSERT_LT(cleared, end);
  ASSERT_LT(end, log.size());
  EXPECT_EQ(support::countRecords(log, {"DEBUG", "Checking results"}, 0, end), 1u)
      << "the backlog took more than one cycle";
  EXPECT_EQ(support::countRecords(log, {"DEBUG", "Handing transcription over to core"}),
            static_cast<std::size_t>(kJobs));
  // Measured between the log's own records, so start-up and shutdown do not count.
  const double cycleMs = support::millisBetween(log[start], log[end]);
  RecordProperty("backlog_cycle_ms", static_cast<int>(cycleMs));
  EXPECT_LT(cycleMs, 60'000);
}

}  // namespace
