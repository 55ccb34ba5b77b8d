// The sandbox peers' parts on their own: running programs without a shell,
// the job store's wire texts and uploads, the event lines, the recordings
// folder, recognition's failure on a file that is not audio, and sandbox-core's
// late answers to task requests. The whole chain is covered by sandbox_demo.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nats/nats.h>
#include <rapidjson/document.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sandbox/events.h"
#include "sandbox/job_store.h"
#include "sandbox/recognizer.h"
#include "sandbox/recordings.h"
#include "sandbox/subprocess.h"
#include "tests/support/nats_server.h"
#include "tests/support/temp_dir.h"

// POSIX leaves this declaration to the program. CoreProcess passes it to posix_spawn so that the
// child inherits the test's environment.
extern char** environ;

namespace {

using namespace std::chrono_literals;

// A file that cannot be opened gives no lines, so eventsNamed can be asked about an events file
// before the core has created it.
std::vector<std::string> linesOf(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(RunProcess, ReportsExitStatusAndBothOutputs) {
  std::atomic<bool> cancel = false;
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    int exitCode;
    std::string output;
    std::string errors;
  };
  // The first case passes a backslash and an n as two characters; printf itself turns them into
  // the newline expected in the output.
  const Case cases[] = {
      {"output", {"printf", "a\\nb"}, 0, "a\nb", ""},
      {"failure status", {"false"}, 1, "", ""},
      // No shell: metacharacters and spaces reach the program as written.
      {"argument verbatim", {"printf", "%s", "$(touch x); * > y"}, 0, "$(touch x); * > y", ""},
      {"standard error apart", {"sh", "-c", "printf out; printf err >&2; exit 2"}, 2, "out", "err"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = sandbox::runProcess(c.argv, 10s, cancel);
    // A non-zero exit status is still a result and not an error: `false` must arrive here with
    // exitCode 1.
    ASSERT_TRUE(result) << result.error().text;
    EXPECT_EQ(result->exitCode, c.exitCode);
    EXPECT_EQ(result->output, c.output);
    EXPECT_EQ(result->errors, c.errors);
  }
}

// A missing program is reported as an error of its own, not as an exit status the way a shell
// would do it.
TEST(RunProcess, FailsForAProgramNotInPath) {
  std::atomic<bool> cancel = false;
  auto result = sandbox::runProcess({"no-such-program-here"}, 10s, cancel);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text, "no-such-program-here: not found in PATH");
}

TEST(RunProcess, KillsAChildThatOutlivesItsLimitOrIsCancelled) {
  struct Case {
    const char* name;
    bool cancelled;
    std::string error;
  };
  const Case cases[] = {
      {"limit", false, "sleep killed: took longer than 300 ms"},
      {"cancel", true, "sleep killed: cancelled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // In the cancel case the flag is already set before the child starts, so the error must name
    // the cancellation although the same 300 ms limit applies.
    std::atomic<bool> cancel = c.cancelled;
    const auto start = std::chrono::steady_clock::now();
    auto result = sandbox::runProcess({"sleep", "30"}, 300ms, cancel);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text, c.error);
    // The bound lies far above 300 ms, to allow for a busy machine, and far below the 30 s sleep,
    // so meeting it shows that the child was not waited out.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  }
}

TEST(JobStore, PollListsOnlyTheUsersJobsInUploadOrderWithTheirState) {
  sandbox::JobStore store;
  const std::string first = store.reserveId();
  const std::string other = store.reserveId();
  const std::string third = store.reserveId();
  // The order of these calls is the upload order that both takeNext() and pollJson() follow below.
  store.add(first, "agent-01", "41", "/w/job-1.mp3");
  store.add(other, "agent-02", "7", "/w/job-2.mp3");
  store.add(third, "agent-01", "42", "/w/job-3.mp3");

  auto taken = store.takeNext();
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->id, "job-1");
  store.finish("job-1", std::string("say \"hi\" <now>"));
  taken = store.takeNext();
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->id, "job-2");
  // This returns at once because job-3 is still waiting. One more call would block for good, as
  // nothing here adds a job or calls stop().
  taken = store.takeNext();
  ASSERT_TRUE(taken);
  store.finish("job-3", sys::fail("sox could not read the upload as audio: bad"));

  // The three jobs end in three different states: job-1 done (3), job-2 taken but not finished
  // (2), job-3 failed (4). Only the failed one carries "error".
  EXPECT_EQ(store.pollJson("agent-01"),
            R"([{"id":"job-1","status":3,"external_id":"41","transcription":{"text":"say \"hi\" \u003cnow\u003e"}},)"
            R"({"id":"job-3","status":4,"external_id":"42","transcription":null,)"
            R"("error":"sox could not read the upload as audio: bad"}])");
  EXPECT_EQ(store.pollJson("agent-02"), R"([{"id":"job-2","status":2,"external_id":"7","transcription":null}])");
  EXPECT_EQ(store.pollJson("nobody"), "[]");
}

TEST(JobStore, RemoveDropsOnlyTheUsersNamedJobs) {
  sandbox::JobStore store;
  store.add(store.reserveId(), "agent-01", "1", "/w/job-1.mp3");
  store.add(store.reserveId(), "agent-02", "2", "/w/job-2.mp3");
  store.add(store.reserveId(), "agent-01", "3", "/w/job-3.mp3");

  // The request mixes the user's own jobs with one of agent-02 (job-2) and an unknown id (job-9).
  // Both are skipped without an error, and the result follows the request, job-3 before job-1, not
  // the upload order.
  auto removed = store.remove("agent-01", {"job-3", "job-2", "job-9", "job-1"});
  ASSERT_EQ(removed.size(), 2u);
  EXPECT_EQ(removed[0].id, "job-3");
  EXPECT_EQ(removed[1].id, "job-1");
  EXPECT_EQ(store.pollJson("agent-01"), "[]");
  EXPECT_EQ(store.pollJson("agent-02"), R"([{"id":"job-2","status":1,"external_id":"2","transcription":null}])");
  // A worker can finish a job after its user removed it; the empty result tells it that there is
  // no job left to report on.
  EXPECT_FALSE(store.finish("job-1", std::string("late")));
}

TEST(JobStore, AnUploadIsSavedAnnouncedThenFiledAndItsRemovalDeletesTheFile) {
  support::TempDir dir;
  sandbox::JobStore store;
  // Starts as a text that pollJson never returns, so a callback that was not called cannot pass
  // for an empty poll.
  std::string pollWhenAnnounced = "not announced";
  // The length is given because the body holds a zero byte: 3 letters, the zero and 5 letters make
  // 9. Built without it, the string would end after "ID3".
  auto filed = sandbox::fileUpload(store, dir.path(), ".mp3", "agent-01", "42", std::string("ID3\0audio", 9),
                                   [&](const sandbox::Job& job) {
                                     EXPECT_EQ(job.id, "job-1");
                                     EXPECT_EQ(job.status, sandbox::JobStatus::Waiting);
                                     // Polling from inside the callback shows that the job is not
                                     // filed yet, and it needs the store to be unlocked while the
                                     // announcement runs.
                                     pollWhenAnnounced = store.pollJson("agent-01");
                                   });
  ASSERT_TRUE(filed) << filed.error().text;
  EXPECT_EQ(pollWhenAnnounced, "[]");  // told before any worker can take it
  EXPECT_EQ(filed->upload, dir.path() / "job-1.mp3");
  std::ifstream saved(filed->upload, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(saved), {}), std::string("ID3\0audio", 9));
  EXPECT_EQ(store.pollJson("agent-01"), R"([{"id":"job-1","status":1,"external_id":"42","transcription":null}])");

  // Here "ids" is a text and not an array. The whole request is refused, so the job and its file
  // must both survive.
  EXPECT_FALSE(sandbox::removeJobs(store, "agent-01", R"({"ids":"job-1"})"));
  EXPECT_TRUE(std::filesystem::exists(filed->upload));
  // Naming another user's job is not an error: the request succeeds with nothing dropped, and the
  // upload stays on disk.
  auto notTheirs = sandbox::removeJobs(store, "agent-02", R"({"ids":["job-1"]})");
  ASSERT_TRUE(notTheirs);
  EXPECT_TRUE(notTheirs->empty());
  EXPECT_TRUE(std::filesystem::exists(filed->upload));
  auto removed = sandbox::removeJobs(store, "agent-01", R"({"ids":["job-1"]})");
  ASSERT_TRUE(removed);
  ASSERT_EQ(removed->size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(filed->upload));
  EXPECT_EQ(store.pollJson("agent-01"), "[]");
}

TEST(JobStore, AnUploadThatCannotBeSavedIsNeitherAnnouncedNorFiled) {
  support::TempDir dir;
  sandbox::JobStore store;
  bool announced = false;
  // The folder "missing" is never created, so the save fails. Saving comes first, which is why
  // neither the callback nor the store may have seen the job.
  auto filed = sandbox::fileUpload(store, dir.path() / "missing", ".mp3", "agent-01", "1", "audio",
                                   [&](const sandbox::Job&) { announced = true; });
  ASSERT_FALSE(filed);
  EXPECT_THAT(filed.error().text, testing::HasSubstr("cannot save"));
  EXPECT_FALSE(announced);
  EXPECT_EQ(store.pollJson("agent-01"), "[]");
}

TEST(JobStore, StopWakesAWaitingWorker) {
  sandbox::JobStore store;
  // Starts with a job in it, so the last check passes only if takeNext() really returned nothing.
  std::optional<sandbox::Job> taken = sandbox::Job{};
  std::thread worker([&] { taken = store.takeNext(); });
  // Gives the worker time to block in takeNext(). If it gets there later, the test still holds,
  // because stop() stays in effect.
  std::this_thread::sleep_for(50ms);
  store.stop();
  // The join must come before `taken` is read, since the worker thread writes it.
  worker.join();
  EXPECT_FALSE(taken);
}

TEST(ParseRemoveRequest, ReadsTheIdsOrSaysWhatIsWrong) {
  struct Case {
    const char* name;
    std::string body;
    std::vector<std::string> ids;
    std::string error;
  };
  const Case cases[] = {
      {"two ids", R"({"ids":["job-17","job-18"]})", {"job-17", "job-18"}, ""},
      {"no ids", R"({"ids":[]})", {}, ""},
      {"not JSON", "ids", {}, "not JSON: Invalid value."},
      {"array", R"(["job-1"])", {}, "not a JSON object"},
      {"missing ids", R"({"id":["job-1"]})", {}, "no \"ids\" array"},
      {"number id", R"({"ids":[1]})", {}, "an id that is not a text"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto ids = sandbox::parseRemoveRequest(c.body);
    // An empty `error` marks a body that must parse. The empty id list needs this, as its `ids`
    // look the same as those of the failing cases.
    if (c.error.empty()) {
      ASSERT_TRUE(ids) << ids.error().text;
      EXPECT_EQ(*ids, c.ids);
    } else {
      ASSERT_FALSE(ids);
      EXPECT_EQ(ids.error().text, c.error);
    }
  }
}

TEST(EventLog, WritesEachEventAsOneJsonLineStampedWithTheTimeAndThePeer) {
  support::TempDir dir;
  sandbox::EventLog log("core");
  ASSERT_TRUE(log.open((dir.path() / "events").string()));
  // Members must appear in the order of these calls, after the time, the peer and the event name.
  // text() values are escaped, while the json() value goes in as a nested object and not as a
  // quoted text.
  log.write(sandbox::Event("transcription")
                .text("id", "7")
                .text("file", "a \"b\"\n<c>.mp3")
                .number("bytes", -9404)
                .flag("again", false)
                .json("transcription", R"({"text":"hi"})"));
  log.write(sandbox::Event("stopped"));

  const auto lines = linesOf(dir.path() / "events");
  // The file name above contains a newline; it must be written as an escape, or the first event
  // would take up two lines.
  ASSERT_EQ(lines.size(), 2u);
  // The time as the agent's log writes it: local, RFC 3339, milliseconds.
  const std::string time =
      R"re(\{"time":"[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3}(Z|[+-][0-9]{2}:[0-9]{2})",)re";
  // MatchesRegex has to match the whole line, so nothing may stand before the time or after the
  // closing brace.
  EXPECT_THAT(lines[0],
              testing::MatchesRegex(time + R"re("peer":"core","event":"transcription","id":"7",)re" +
                                    R"re("file":"a \\"b\\"\\n\\u003cc\\u003e\.mp3","bytes":-9404,"again":false,)re" +
                                    R"re("transcription":\{"text":"hi"\}\})re"));
  EXPECT_THAT(lines[1], testing::MatchesRegex(time + R"re("peer":"core","event":"stopped"\})re"));
}

TEST(EventLog, AppendsSoThatPeersShareOneFileAndThreadsNeverMixTheirLines) {
  support::TempDir dir;
  // This line must still be first at the end, which shows that open() appends and does not
  // truncate.
  const auto file = dir.write("events", "{\"earlier\":true}\n");
  sandbox::EventLog core("core");
  sandbox::EventLog stt("stt");
  ASSERT_TRUE(core.open(file.string()));
  ASSERT_TRUE(stt.open(file.string()));

  const std::string words(3000, 'w');  // long lines, so that a torn write would show
  std::vector<std::thread> writers;
  // Two threads share each log, and the two logs have opened the same file separately. This covers
  // both threads within one peer and peers writing side by side.
  for (sandbox::EventLog* log : {&core, &stt, &core, &stt}) {
    writers.emplace_back([log, &words] {
      for (int i = 0; i < 200; ++i) log->write(sandbox::Event("job").number("n", i).text("text", words));
    });
  }
  for (std::thread& writer : writers) writer.join();

  const auto lines = linesOf(file);
  // 4 writers with 200 events each make 800 lines, and the earlier line makes 801.
  ASSERT_EQ(lines.size(), 801u);
  EXPECT_EQ(lines[0], R"({"earlier":true})");
  int fromCore = 0;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    rapidjson::Document doc;
    doc.Parse(lines[i].data(), lines[i].size());
    ASSERT_FALSE(doc.HasParseError()) << "line " << i;
    ASSERT_TRUE(doc.IsObject() && doc.HasMember("peer") && doc["text"].GetStringLength() == words.size());
    if (std::string_view(doc["peer"].GetString()) == "core") ++fromCore;
  }
  // Two of the four writers use the core log, 2 x 200 = 400; the other 400 lines belong to stt.
  EXPECT_EQ(fromCore, 400);
}

TEST(EventLog, WritesNothingUnlessOpenedAndSaysWhyItCannotOpen) {
  sandbox::EventLog log("stt");
  log.write(sandbox::Event("stopped"));  // nowhere to go: no effect

  auto opened = log.open("/no/such/folder/events");
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().text, "cannot open /no/such/folder/events: No such file or directory");
}

TEST(ListRecordings, TakesAudioFilesByNameAsAbsolutePaths) {
  support::TempDir dir;
  dir.write("b.mp3", "x");
  dir.write("a.WAV", "x");
  dir.write("c.flac", "x");
  dir.write(".hidden.mp3", "x");
  dir.write("notes.txt", "x");
  dir.write("sentences.tsv", "x");
  // A folder with an audio extension must be left out, since the name alone does not make it a
  // recording.
  std::filesystem::create_directory(dir.path() / "folder.mp3");

  auto found = sandbox::listRecordings(dir.path());
  ASSERT_TRUE(found) << found.error().text;
  const std::vector<std::filesystem::path> expected = {dir.path() / "a.WAV", dir.path() / "b.mp3",
                                                       dir.path() / "c.flac"};
  EXPECT_EQ(*found, expected);
  EXPECT_TRUE(found->front().is_absolute());
}

TEST(ListRecordings, FailsForAMissingFolder) {
  auto found = sandbox::listRecordings("/no/such/folder");
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().text, "/no/such/folder: No such file or directory");
}

TEST(Transcribe, FailsOnAFileThatIsNotAudioAndLeavesNoWavBehind) {
  support::TempDir dir;
  auto upload = dir.write("job-1.mp3", "This is a text file, not audio.\n");
  std::atomic<bool> cancel = false;
  // The default tools are used, so this test needs sox in PATH.
  auto text = sandbox::transcribe(sandbox::RecognizerTools{}, upload, dir.path(), cancel);
  ASSERT_FALSE(text);
  EXPECT_TRUE(text.error().text.starts_with("sox could not read the upload as audio: ")) << text.error().text;
  // The name comes from the upload's stem: job-1.mp3 is converted to job-1.16k.wav in the work
  // folder.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "job-1.16k.wav"));
}

TEST(Transcribe, NamesTheStepWhoseProgramIsMissing) {
  support::TempDir dir;
  auto upload = dir.write("job-1.mp3", "x");
  std::atomic<bool> cancel = false;
  sandbox::RecognizerTools tools;
  tools.sox = "no-such-sox";
  auto text = sandbox::transcribe(tools, upload, dir.path(), cancel);
  ASSERT_FALSE(text);
  // The message is built in two layers: transcribe() puts the step "sox: " in front of the error
  // text that runProcess() returned.
  EXPECT_EQ(text.error().text, "sox: no-such-sox: not found in PATH");
}

/// sandbox-core as a process of its own, stopped with SIGTERM and reaped.
class CoreProcess {
 public:
  // The pointers in argv refer to the strings in args, so they are collected only after the
  // insert, which may move those strings, and args has to live until posix_spawn returns. The list
  // must end with a null pointer. posix_spawn does not search PATH, so the first argument has to
  // be a real path.
  explicit CoreProcess(std::vector<std::string> args) {
    args.insert(args.begin(), SANDBOX_CORE_PATH);
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
  }
  // Ends the child when an ASSERT leaves the test early. After an explicit stop() pid_ is -1 and
  // nothing happens here.
  ~CoreProcess() {
    if (pid_ > 0) stop();
  }
  // A copy would hold the same process id, and both objects would signal and reap it.
  CoreProcess(const CoreProcess&) = delete;
  CoreProcess& operator=(const CoreProcess&) = delete;

  // True once the process was spawned, which does not mean that it answers yet; the test waits for
  // the "serving" event for that.
  bool started() const { return pid_ > 0; }

  /// SIGTERM, then the exit status (-1 when it did not exit normally).
  int stop() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // Once reaped, the id may be given to another process, so it must not be signalled again.
    pid_ = -1;
    // A core killed by the signal itself would give -1, so a 0 means that it handled SIGTERM and
    // exited on its own.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  // -1 while there is no child. stop() must not be called then, because kill() with -1 addresses
  // every process the caller may signal.
  pid_t pid_ = -1;
};

/// The JSON objects of an events file whose "event" is `name`.
std::vector<std::string> eventsNamed(const std::filesystem::path& file, const std::string& name) {
  std::vector<std::string> found;
  for (const std::string& line : linesOf(file)) {
    // A plain text search is enough because the log writes no spaces around the colon. The closing
    // quote keeps a longer event name from matching.
    if (line.find("\"event\":\"" + name + "\"") != std::string::npos) found.push_back(line);
  }
  return found;
}

TEST(SandboxCore, AnswersTaskRequestsLateOnlyWhileTheSlowFileExists) {
  support::NatsServer broker;
  support::TempDir dir;
  std::filesystem::create_directory(dir.path() / "recordings");
  dir.write("recordings/a.wav", "a");
  dir.write("recordings/b.wav", "b");
  dir.write("recordings/c.wav", "c");
  const std::filesystem::path slow = dir.write("slow", "1 1\n");  // every answer 1 s late
  const std::filesystem::path events = dir.path() / "core.events";
  CoreProcess core({"--nats", broker.url(), "--recordings", (dir.path() / "recordings").string(), "--results",
                    (dir.path() / "results.jsonl").string(), "--events", events.string(), "--slow-file",
                    slow.string()});
  ASSERT_TRUE(core.started());
  // Waits up to 300 x 50 ms = 15 s for the core to be ready; a request sent earlier might find
  // nobody listening.
  for (int i = 0; i < 300 && eventsNamed(events, "serving").empty(); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_EQ(eventsNamed(events, "serving").size(), 1u);

  natsConnection* nc = nullptr;
  ASSERT_EQ(natsConnection_ConnectTo(&nc, broker.url().c_str()), NATS_OK);
  natsInbox* inbox = nullptr;
  ASSERT_EQ(natsInbox_Create(&inbox), NATS_OK);
  natsSubscription* replies = nullptr;
  ASSERT_EQ(natsConnection_SubscribeSync(&replies, nc, inbox), NATS_OK);
  // The flush makes a round trip to the server, so the inbox subscription is in place before the
  // first request goes out.
  ASSERT_EQ(natsConnection_Flush(nc), NATS_OK);
  const char* subject = "rpc.vek.recording.retrieve_transcription_task";
  // Returns nothing on a timeout or any other failure. The body is copied out before the message
  // that owns its bytes is destroyed.
  auto nextReply = [&](std::int64_t waitMs) -> std::optional<std::string> {
    natsMsg* msg = nullptr;
    if (natsSubscription_NextMsg(&msg, replies, waitMs) != NATS_OK) return std::nullopt;
    std::string body(natsMsg_GetData(msg), static_cast<std::size_t>(natsMsg_GetDataLength(msg)));
    natsMsg_Destroy(msg);
    return body;
  };

  // The task is handed out, but not within a fifth of the delay; it comes later.
  ASSERT_EQ(natsConnection_PublishRequestString(nc, subject, inbox, "[[],{}]"), NATS_OK);
  EXPECT_EQ(nextReply(200), std::nullopt);
  auto late = nextReply(30000);
  ASSERT_TRUE(late);
  EXPECT_THAT(*late, testing::StartsWith(R"([1,{"id":1,"filename":")"));
  auto tasks = eventsNamed(events, "task");
  ASSERT_EQ(tasks.size(), 1u);  // written as the answer went out
  EXPECT_THAT(tasks[0], testing::HasSubstr(R"("delay_ms":1000)"));

  // Without the file, the next one is answered as usual.
  std::filesystem::remove(slow);
  ASSERT_EQ(natsConnection_PublishRequestString(nc, subject, inbox, "[[],{}]"), NATS_OK);
  auto prompt = nextReply(30000);
  ASSERT_TRUE(prompt);
  EXPECT_THAT(*prompt, testing::StartsWith(R"([1,{"id":2,"filename":")"));
  tasks = eventsNamed(events, "task");
  ASSERT_EQ(tasks.size(), 2u);
  EXPECT_THAT(tasks[1], testing::Not(testing::HasSubstr("delay_ms")));

  // A late answer still waiting when the core stops is dropped, and the stop is clean.
  dir.write("slow", "60 60\n");
  ASSERT_EQ(natsConnection_PublishRequestString(nc, subject, inbox, "[[],{}]"), NATS_OK);
  // Makes sure that the server has the request before the core is told to stop; otherwise the test
  // might stop a core with nothing pending.
  ASSERT_EQ(natsConnection_Flush(nc), NATS_OK);
  EXPECT_EQ(nextReply(200), std::nullopt);
  EXPECT_EQ(core.stop(), 0);
  // Still the two earlier events: an answer that was dropped must not be logged as a task handed
  // out.
  EXPECT_EQ(eventsNamed(events, "task").size(), 2u);

  // Released in the reverse order of creation, the connection last, as the subscription was made
  // on it.
  natsSubscription_Destroy(replies);
  natsInbox_Destroy(inbox);
  natsConnection_Destroy(nc);
}

}  // namespace
