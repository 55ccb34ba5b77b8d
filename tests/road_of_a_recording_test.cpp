// One recording's whole road through the real binary: fetched, uploaded,
// waited for, handed over, removed, and the next one asked for.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "cmd/agent/core_rpc.h"
#include "tests/support/agent_process.h"
#include "tests/support/fake_core.h"
#include "tests/support/fake_stt.h"
#include "tests/support/nats_server.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;

TEST(RoadOfARecording, ThroughTheRealBinary) {
  support::NatsServer broker;
  support::FakeCore core(broker.url());
  support::FakeStt stt;
  support::TempDir dir;
  const std::string audio = dir.write("42.mp3", std::string("ID3\x03\x00 some audio", 16)).string();
  const std::string kTask{agent::kTaskSubject};
  const std::string kHandOver{agent::kHandOverSubject};

  core.queueReply(kTask, R"([1,{"id":42,"filename":")" + audio + R"("}])");
  core.setReply(kTask, "[-8,null]");
  core.setReply(kHandOver, "[1,null]");
  stt.queueReply("/poll_all", {.status = 200, .body = "[]"});
  stt.queueReply("/poll_all", {.status = 200, .body = R"([{"id":"job-9","status":2,"external_id":"42"}])"});
  stt.queueReply("/poll_all", {.status = 200, .body = R"([{"id":"job-9","status":3,"external_id":"42","transcription":{"text":"a<b"}}])"});
  stt.setReply("/poll_all", 200, "[]");
  stt.setReply("/transcribe", 200, "job-9");
  stt.setReply("/remove", 200, "");

  dir.write("config.yml", support::agentConfig("127.0.0.1", broker.port(), stt.url(), "agent-01"));
  support::AgentProcess agent({}, dir.path());
  ASSERT_TRUE(core.waitForRequests(kTask, 2, 40s)) << "the agent did not get to the next task";
  agent.signal(SIGTERM);
  ASSERT_EQ(agent.waitExit(15s), 0);

  // First cycle: the task and its upload.
  EXPECT_EQ(core.requests(kTask), (std::vector<std::string>{"[[],{}]", "[[],{}]"}));
  auto uploads = stt.requestsTo("/transcribe");
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].method, "POST");
  EXPECT_EQ(uploads[0].header("X-Id"), "42");
  EXPECT_EQ(uploads[0].header("X-User"), "agent-01");
  EXPECT_EQ(uploads[0].header("Content-Type"), "audio/mpeg");
  EXPECT_TRUE(uploads[0].chunked);
  EXPECT_EQ(uploads[0].body, std::string("ID3\x03\x00 some audio", 16));

  // The job in progress held back a task request; once finished it was
  // handed over with the escaped text, removed, and the next task asked for.
  EXPECT_EQ(core.requests(kHandOver), std::vector<std::string>{R"([["42",{"text":"a\u003cb"}],{}])"});
  auto removals = stt.requestsTo("/remove");
  ASSERT_EQ(removals.size(), 1u);
  EXPECT_EQ(removals[0].body, R"({"ids":["job-9"]})");
  EXPECT_GE(stt.requestsTo("/poll_all").size(), 3u);

  std::vector<std::string> msgs;
  for (const auto& line : agent.stderrLines()) {
    EXPECT_TRUE(support::isWellFormedLogLine(line)) << line;
    msgs.push_back(support::logField(line, "msg").value_or(""));
  }
  const std::vector<std::string> road = {
      "Connected to NATS",
      "Checking results",
      "[]",
      "Nothing to do, requesting tasks from vek-core",
      "Sending [[],{}]",
      "Transcription of file " + audio + " requested with id job-9\n",
      "Checking results",
      R"([{"id":"job-9","status":2,"external_id":"42"}])",
      "Checking results",
      "Handing transcription over to core",
      "Transcription handed over, ordering transcription job-9 to be deleted",
      "Transcription processed and handed over, clearing 1 transcriptions",
      "Nothing to do, requesting tasks from vek-core",
      "VEK has no more recordings to transcribe",
      "Stopping polling",
      "Done",
      "Closing NATS connection",
  };
  size_t next = 0;
  for (const auto& m : msgs) {
    if (next < road.size() && m == road[next]) ++next;
  }
  EXPECT_EQ(next, road.size()) << "missing from the log: " << (next < road.size() ? road[next] : "");
}

}  // namespace
