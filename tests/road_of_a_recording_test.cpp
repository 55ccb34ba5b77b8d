// One recording's whole road through the real binary: fetched, uploaded,
// waited for, handed over, removed, and the next one asked for.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmd/agent/core_rpc.h"
#include "tests/support/agent_rig.h"
#include "tests/support/core_texts.h"

namespace {

using namespace std::chrono_literals;
using agent::kHandOverSubject;
using agent::kTaskSubject;

TEST(RoadOfARecording, ThroughTheRealBinary) {
  support::AgentRig rig;
  // The length is given because the text holds a zero byte, which would otherwise end the string
  // after "ID3" and the 0x03. The 16 bytes are 3 + 1 + 1 + 11.
  const std::string audio = rig.dir.write("42.mp3", std::string("ID3\x03\x00 some audio", 16)).string();

  // The queued task answers the first request; the standing reply answers the later one, which the
  // agent logs as no more recordings.
  rig.core.queueReply(kTaskSubject, support::taskReply(42, audio));
  rig.core.setReply(kTaskSubject, "[-8,null]");
  rig.core.setReply(kHandOverSubject, "[1,null]");
  // The polls script the job's life. An empty list makes the agent ask for a task, status 2 keeps
  // it waiting, and status 3 brings the text to hand over. The standing empty list serves any poll
  // after those.
  rig.stt.queueReply("/poll_all", {.status = 200, .body = "[]"});
  rig.stt.queueReply("/poll_all", {.status = 200, .body = R"([{"id":"job-9","status":2,"external_id":"42"}])"});
  rig.stt.queueReply("/poll_all", {.status = 200,
                                   .body = R"([{"id":"job-9","status":3,"external_id":"42",)"
                                           R"("transcription":{"text":"a<b"}}])"});
  rig.stt.setReply("/poll_all", 200, "[]");
  rig.stt.setReply("/transcribe", 200, "job-9");
  rig.stt.setReply("/remove", 200, "");

  rig.start();
  // The second task request marks the end of the road, as it follows hand-over and removal.
  // Stopping before the checks also puts the closing records into the log compared below.
  ASSERT_TRUE(rig.core.waitForRequests(kTaskSubject, 2, 40s)) << "the agent did not get to the next task";
  ASSERT_EQ(rig.stop(), 0);

  // First cycle: the task and its upload.
  EXPECT_EQ(rig.core.requests(kTaskSubject), (std::vector<std::string>{"[[],{}]", "[[],{}]"}));
  auto uploads = rig.stt.requestsTo("/transcribe");
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].method, "POST");
  // The task's id 42 travels as X-Id and comes back in the polls as external_id, which ties a job
  // to its recording.
  EXPECT_EQ(uploads[0].header("X-Id"), "42");
  EXPECT_EQ(uploads[0].header("X-User"), "agent-01");
  EXPECT_EQ(uploads[0].header("Content-Type"), "audio/mpeg");
  EXPECT_TRUE(uploads[0].chunked);
  EXPECT_EQ(uploads[0].body, std::string("ID3\x03\x00 some audio", 16));

  // The job in progress held back a task request; once finished it was
  // handed over with the escaped text, removed, and the next task asked for.
  EXPECT_EQ(rig.core.requests(kHandOverSubject), std::vector<std::string>{R"([["42",{"text":"a\u003cb"}],{}])"});
  // Removal names the service's own job id, job-9, whereas the hand-over names the recording, 42.
  auto removals = rig.stt.requestsTo("/remove");
  ASSERT_EQ(removals.size(), 1u);
  EXPECT_EQ(removals[0].body, R"({"ids":["job-9"]})");
  // Only a lower bound: the three scripted answers need three polls, and the standing reply may be
  // served as well.
  EXPECT_GE(rig.stt.requestsTo("/poll_all").size(), 3u);

  const auto log = rig.log();
  // The order matters here: the poll with status 2 is followed by another check and not by a task
  // request, and the hand-over comes before the deletion. The newline after the first job-9
  // belongs to the expected message.
  const std::vector<support::RecordMatch> road = {
      {"INFO", "Connected to NATS"},
      {"DEBUG", "Checking results"},
      {"DEBUG", "[]"},
      {"DEBUG", "Nothing to do, requesting tasks from vek-core"},
      {"DEBUG", "Sending [[],{}]"},
      {"DEBUG", "Transcription of file " + audio + " requested with id job-9\n"},
      {"DEBUG", "Checking results"},
      {"DEBUG", R"([{"id":"job-9","status":2,"external_id":"42"}])"},
      {"DEBUG", "Checking results"},
      {"DEBUG", "Handing transcription over to core"},
      {"DEBUG", "Transcription handed over, ordering transcription job-9 to be deleted"},
      {"INFO", "Transcription processed and handed over, clearing 1 transcriptions"},
      {"DEBUG", "Nothing to do, requesting tasks from vek-core"},
      {"DEBUG", "VEK has no more recordings to transcribe"},
      {"INFO", "Stopping polling"},
      {"INFO", "Done"},
      {"INFO", "Closing NATS connection"},
  };
  EXPECT_TRUE(support::containsInOrder(log, road)) << ::testing::PrintToString(log);
}

}  // namespace
