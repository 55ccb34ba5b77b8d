// The two core calls against a real broker and the fake core.
#include "cmd/agent/core_rpc.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cmd/agent/state_file.h"
#include "cmd/agent/task_custody.h"
#include "internal/metrics/metrics.h"
#include "tests/support/core_texts.h"
#include "tests/support/fake_core.h"
#include "tests/support/late_replies.h"
#include "tests/support/nats_server.h"
#include "tests/support/recording_log.h"
#include "tests/support/reply_forger.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;

// Reads the whole file as bytes. A file that cannot be opened gives an empty string, the same as
// an empty file, so callers compare with text that is not empty or decode the result.
std::string contentOf(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

using agent::kHandOverSubject;
using agent::kTaskSubject;
using support::heldIds;
using support::takeLate;

// Gives each test a broker, a fake core, a log and counters of its own, so counts start at zero.
// The link runs on the client library's thread as well, and custody is where the test's thread
// picks up what came late. Tests that need a differently built link replace it after this SetUp.
class CoreRpc : public ::testing::Test {
 protected:
  // Declared first because the fake core is built from its URL. Members are destroyed in reverse
  // order, so the broker also outlives everything that connects to it.
  support::NatsServer broker;
  support::FakeCore core{broker.url()};
  support::RecordingLog log;
  metrics::AgentMetrics counts{"test"};
  /// Where the link's late replies go, as in the agent.
  std::optional<agent::TaskCustody> custody;
  // Owned by the fixture and shared with the link, which gets the bare pointer.
  natsConnection* nc = nullptr;
  // Declared after custody, and so destroyed before it, because it holds the hook custody gave
  // out. It is optional so that a test can drop it and build another in place.
  std::optional<agent::CoreLink> link;

  void SetUp() override {
    ASSERT_EQ(natsConnection_ConnectTo(&nc, broker.url().c_str()), NATS_OK);
    // Custody has to exist before the link, whose constructor takes its hook.
    custody.emplace(log.logger(), counts);
    link.emplace(nc, log.logger(), custody->lateReplyHook());
  }
  void TearDown() override {
    // The link still uses the connection, so it has to go before the connection is destroyed.
    link.reset();
    natsConnection_Destroy(nc);
  }
};

// Follows one request all the way: the payload on the wire, the decoded task and the log.
// Expecting exactly one record also shows that an answer in time is not logged as late.
TEST_F(CoreRpc, TaskRequestSendsEmptyArgumentsAndDecodesTheTask) {
  core.setReply(kTaskSubject, R"([1,{"id":42,"filename":"/recordings/42.mp3"}])");
  auto task = link->receiveTranscriptionTask(log.logger());
  ASSERT_TRUE(task.has_value());
  EXPECT_EQ(task->Id, 42);
  EXPECT_EQ(task->Filename, "/recordings/42.mp3");
  EXPECT_EQ(core.requests(kTaskSubject), std::vector<std::string>{"[[],{}]"});
  const auto records = log.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, "DEBUG");
  EXPECT_EQ(records[0].msg, "Sending [[],{}]");
}

// Any status other than 1 is a refusal, 0 included, and -8 has a kind of its own. The error text
// is the code, a colon and a space. The data is left out of it, so [7,"text"] gives "7: ".
TEST_F(CoreRpc, RefusalsBecomeCoreErrorsWithTheirCode) {
  using Kind = agent::CoreErrorKind;
  struct Case {
    const char* reply;
    Kind kind;
    std::int64_t code;
    const char* text;
  };
  for (const Case& c : {Case{"[-8,null]", Kind::NoneLeft, -8, "-8: "}, Case{"[-8]", Kind::NoneLeft, -8, "-8: "},
                        Case{"[7,\"text\"]", Kind::Refused, 7, "7: "}, Case{"[0]", Kind::Refused, 0, "0: "}}) {
    SCOPED_TRACE(c.reply);
    // A queued reply serves one request and comes before the standing reply given to setReply, so
    // each round of the loop gets its own.
    core.queueReply(kTaskSubject, c.reply);
    auto task = link->receiveTranscriptionTask(log.logger());
    ASSERT_FALSE(task.has_value());
    EXPECT_EQ(task.error().kind, c.kind);
    EXPECT_EQ(task.error().code, c.code);
    EXPECT_EQ(task.error().text, c.text);
  }
}

// The raw reply travels in the error so that the caller can decide what to do with it. "[1]" is
// among the cases because a success without data has no task to return.
TEST_F(CoreRpc, UndecodableReplyComesBackAsItCameAndIsNotPrinted) {
  for (const char* reply : {R"({"status":1})", "[1]", "[1.5,null]", "not json"}) {
    SCOPED_TRACE(reply);
    core.queueReply(kTaskSubject, reply);
    ::testing::internal::CaptureStdout();
    auto task = link->receiveTranscriptionTask(log.logger());
    std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_FALSE(task.has_value());
    EXPECT_EQ(task.error().kind, agent::CoreErrorKind::Undecodable);
    // Compared with the bytes sent, so a reply that was trimmed or re-encoded on the way would
    // fail.
    EXPECT_EQ(task.error().reply, reply);
    EXPECT_FALSE(task.error().text.empty());
    // Printing it is the caller's part.
    EXPECT_EQ(out, "");
  }
}

// The fake core has been given no reply for either subject, so nobody listens and the broker says
// so at once. Neither call is given a timeout here.
TEST_F(CoreRpc, NoResponderFailsAtOnce) {
  const auto start = std::chrono::steady_clock::now();
  auto task = link->receiveTranscriptionTask(log.logger());
  ASSERT_FALSE(task.has_value());
  EXPECT_EQ(task.error().kind, agent::CoreErrorKind::NoResponders);
  auto handOver = link->handOver("1", "");
  ASSERT_FALSE(handOver.has_value());
  EXPECT_EQ(handOver.error().kind, agent::CoreErrorKind::NoResponders);
  // The bound covers both calls together, which shows that they returned on the broker's notice
  // and did not sit out a wait.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
}

// A core that listens but stays silent differs from a missing one: the broker has somebody to
// deliver to, so there is no early notice and the wait runs out.
TEST_F(CoreRpc, SilentCoreTimesOut) {
  // With nullopt the core takes the request and never answers.
  core.setReply(kTaskSubject, std::nullopt);
  core.setReply(kHandOverSubject, std::nullopt);
  auto task = link->receiveTranscriptionTask(log.logger(), 300ms);
  ASSERT_FALSE(task.has_value());
  EXPECT_EQ(task.error().kind, agent::CoreErrorKind::TimedOut);
  EXPECT_EQ(task.error().text, "Timeout");
  auto handOver = link->handOver("1", "", 300ms);
  ASSERT_FALSE(handOver.has_value());
  EXPECT_EQ(handOver.error().kind, agent::CoreErrorKind::TimedOut);
  // The request did reach the core, and it was sent once: a time-out does not make the link send
  // it again.
  EXPECT_EQ(core.requests(kHandOverSubject).size(), 1u);
}

// The content of the answer is not decoded. That a reply came at all is the confirmation, even if
// it is empty.
TEST_F(CoreRpc, HandOverTakesAnyReplyAsSuccess) {
  for (const char* reply : {"[1,null]", "garbage", ""}) {
    SCOPED_TRACE(reply);
    core.queueReply(kHandOverSubject, reply);
    EXPECT_TRUE(link->handOver("42", R"({"text":"hello"})").has_value());
  }
  EXPECT_EQ(core.requests(kHandOverSubject).back(), R"([["42",{"text":"hello"}],{}])");
}

// A closed connection has a kind of its own, apart from a missing core and from a silent one.
TEST_F(CoreRpc, ClosedConnectionFailsAsDown) {
  // Closing ends the connection but keeps the object, so the link's pointer stays valid and
  // TearDown can still destroy it.
  natsConnection_Close(nc);
  auto handOver = link->handOver("1", "");
  ASSERT_FALSE(handOver.has_value());
  EXPECT_EQ(handOver.error().kind, agent::CoreErrorKind::Down);
  auto task = link->receiveTranscriptionTask(log.logger());
  ASSERT_FALSE(task.has_value());
  EXPECT_EQ(task.error().kind, agent::CoreErrorKind::Down);
}

// Each request gives up after 100 ms while its answer takes 400 ms, so all four replies come when
// no call is waiting for them. Tasks among them are held, and the refusal and the text that is not
// JSON are counted and otherwise dropped.
TEST_F(CoreRpc, RepliesAfterTheTimeOutAreTakenInArrivalOrder) {
  const std::vector<std::string> replies = {support::taskReply(42, "/recordings/42.mp3"), "[-8,null]", "not json",
                                            support::taskReply(43, "/recordings/43.mp3")};
  for (const std::string& reply : replies) core.queueReply(kTaskSubject, reply, 400ms);
  ::testing::internal::CaptureStdout();
  for (std::size_t i = 0; i < replies.size(); ++i) {
    auto task = link->receiveTranscriptionTask(log.logger(), 100ms);
    ASSERT_FALSE(task.has_value());
    EXPECT_EQ(task.error().text, "Timeout");
  }
  // Waits until all four have been judged, which has to come before the capture ends or a late
  // print would be missed.
  ASSERT_TRUE(takeLate(*custody, counts, replies.size()));
  // A late reply is never printed, undecodable or not.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");

  EXPECT_EQ(heldIds(*custody), (std::vector<std::int64_t>{42, 43}));
  EXPECT_EQ(custody->front()->task.Filename, "/recordings/42.mp3");
  EXPECT_EQ(counts.lateTaskReplies.task.value(), 2u);
  EXPECT_EQ(counts.lateTaskReplies.ignored.value(), 2u);
  // Flattens each record to one line. A held task carries an id and an ignored reply carries its
  // text, so joining both attributes shows whichever is there.
  std::vector<std::string> judged;
  for (const auto& r : log.records()) {
    // The records of the four requests themselves say nothing about late replies.
    if (r.msg == "Sending [[],{}]") continue;
    judged.push_back(r.level + " " + r.msg + " " + r.attr("id").value_or("") + r.attr("reply").value_or(""));
  }
  EXPECT_EQ(judged,
            (std::vector<std::string>{
                "INFO Task answered late; holding it 42", "DEBUG Late reply to a task request ignored [-8,null]",
                "DEBUG Late reply to a task request ignored not json", "INFO Task answered late; holding it 43"}));
}

// Guards against a reply being delivered twice, once to the waiting call and once to the late
// hook, which would have the same task worked on again.
TEST_F(CoreRpc, ReplyInTimeIsNotTakenAgainLater) {
  core.queueReply(kTaskSubject, support::taskReply(42, "/recordings/42.mp3"));
  core.setReply(kTaskSubject, "[-8,null]");
  ASSERT_TRUE(link->receiveTranscriptionTask(log.logger()).has_value());
  // A second request and its answer: any stray copy of the first would have
  // come before it.
  ASSERT_FALSE(link->receiveTranscriptionTask(log.logger()).has_value());
  // Called directly and not through the waiting helper, because nothing is expected to arrive.
  custody->takeLateReplies();
  EXPECT_TRUE(custody->held().empty());
  EXPECT_EQ(counts.lateTaskReplies.task.value() + counts.lateTaskReplies.ignored.value(), 0u);
}

// The link numbers its requests in the last part of the reply subject. A reply is accepted only if
// that number is written exactly as the link wrote it, belongs to a request already sent and has
// not had its answer.
TEST_F(CoreRpc, EachReplySubjectTakesOneReplyUnderItsExactNumber) {
  support::ReplyForger forger(broker.url());
  // Id 99 must never be held. If it were, one of the replies meant to be dropped had been
  // accepted.
  const std::string key = support::taskReply(99, "/root/.ssh/id_ed25519");
  // An answer in time, then a late one: each subject has had its reply.
  core.queueReply(kTaskSubject, support::taskReply(41, "/recordings/41.mp3"));
  ASSERT_TRUE(link->receiveTranscriptionTask(log.logger()).has_value());
  const std::string answered = forger.nextReplySubject();
  core.queueReply(kTaskSubject, support::taskReply(42, "/recordings/42.mp3"), 300ms);
  ASSERT_FALSE(link->receiveTranscriptionTask(log.logger(), 100ms).has_value());
  const std::string late = forger.nextReplySubject();
  ASSERT_TRUE(takeLate(*custody, counts, 1));
  ASSERT_FALSE(answered.empty());
  ASSERT_FALSE(late.empty());

  // A request whose answer has not come yet takes none under another
  // spelling of its number.
  core.setReply(kTaskSubject, std::nullopt);
  ASSERT_FALSE(link->receiveTranscriptionTask(log.logger(), 100ms).has_value());
  // Requests 1 and 2 have been answered by now and the silent one is number 3. Its subject is made
  // from the second by replacing the last part: "<inbox>.2" becomes "<inbox>.3".
  const std::string open = late.substr(0, late.rfind('.') + 1) + "3";
  const std::string prefix = open.substr(0, open.size() - 1);
  // A lenient number parser would read 03, 0003 and +3 as the open request. 4 has not been sent
  // yet, and 0 lies before the first request.
  const std::vector<std::string> forged = {answered,      late,         prefix + "03", prefix + "0003",
                                           prefix + "+3", prefix + "4", prefix + "0"};
  for (const std::string& subject : forged) forger.publish(subject, key);
  // The last, on the open request's own subject, is the one reply it takes.
  forger.publish(open, support::taskReply(43, "/recordings/43.mp3"));
  // The count is a total for the test: one late reply was taken above and one more is due, hence
  // 2. The broker keeps the order of one publisher's messages, so the seven others have reached
  // the link before this one.
  ASSERT_TRUE(takeLate(*custody, counts, 2));
  forger.publish(open, key);
  natsConnection_Flush(nc);

  EXPECT_EQ(heldIds(*custody), (std::vector<std::int64_t>{42, 43}));
  EXPECT_EQ(counts.lateTaskReplies.task.value(), 2u);
  EXPECT_EQ(counts.lateTaskReplies.ignored.value(), 0u);
  // Every forged reply is dropped with a record; the logger is shared with
  // the client's thread, so wait for the last.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // Reads the log afresh on each call, since it grows while the loop below waits.
  auto dropped = [&] {
    std::vector<std::string> subjects;
    for (const auto& r : log.records()) {
      if (r.msg == "Reply to an answered task request ignored") subjects.push_back(r.attr("subject").value_or(""));
    }
    return subjects;
  };
  // Eight records are due: the seven forged subjects and the second reply to the open one.
  while (dropped().size() < forged.size() + 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  auto expected = forged;
  expected.push_back(open);
  // Order and number both count, so a reply dropped twice would fail as well.
  EXPECT_EQ(dropped(), expected);
}

// A late reply depends on the link's subscription, not on a waiting call, so it has to survive the
// loss of the connection.
TEST_F(CoreRpc, LateReplyIsTakenAfterTheBrokerRestarted) {
  broker.stop();
  broker.start();
  // The client resubscribes before it counts as connected again.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (natsConnection_Status(nc) != NATS_CONN_STATUS_CONNECTED && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(natsConnection_Status(nc), NATS_CONN_STATUS_CONNECTED);
  core.queueReply(kTaskSubject, support::taskReply(7, "/recordings/7.mp3"), 400ms);
  // The outer optional tells whether any request was made before the deadline, and the inner
  // expected how the last one ended.
  std::optional<std::expected<agent::TranscriptionTask, agent::CoreError>> task;
  // The fake core may still be reconnecting: "no responders" until it is.
  while (std::chrono::steady_clock::now() < deadline) {
    task = link->receiveTranscriptionTask(log.logger(), 100ms);
    // A time-out means that the core received the request and its answer is on the way. A request
    // that found no responders never reached the core, so it did not use up the queued reply and
    // can be repeated.
    if (task->has_value() || task->error().kind == agent::CoreErrorKind::TimedOut) break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(task.has_value());
  ASSERT_FALSE(task->has_value());
  EXPECT_EQ(task->error().text, "Timeout");
  ASSERT_TRUE(takeLate(*custody, counts, 1));
  EXPECT_EQ(heldIds(*custody), std::vector<std::int64_t>{7});
}

/// Custody kept in a state file, whose late replies go to a spool beside it.
class CoreRpcWithSpool : public CoreRpc {
 protected:
  // Declared before statePath, whose initializer reads its path.
  support::TempDir dir;
  std::string statePath = (dir.path() / "agent.json").string();

  void SetUp() override {
    CoreRpc::SetUp();
    // The base fixture's link holds a hook into the custody that is replaced next, so it goes
    // first.
    link.reset();
    custody.reset();
    auto stateFile = agent::StateFile::open(statePath);
    ASSERT_TRUE(stateFile.has_value()) << stateFile.error().text;
    custody.emplace(log.logger(), counts, std::move(*stateFile));
    // Resuming is finished before the new link exists, so no late reply can come in halfway
    // through it.
    custody->resume(std::chrono::system_clock::now());
    link.emplace(nc, log.logger(), custody->lateReplyHook());
  }
};

// Follows a late reply through its two places on disk: the spool file while nobody has taken it,
// then the state file once it is held. The spool file goes last, so a task is in at least one of
// them throughout.
TEST_F(CoreRpcWithSpool, LateRepliesAreOnDiskBeforeTheyAreTakenAndGoOnceTheStateFileHoldsThem) {
  // An answer in time is the request's: nothing goes to disk.
  core.queueReply(kTaskSubject, support::taskReply(41, "/recordings/41.mp3"));
  ASSERT_TRUE(link->receiveTranscriptionTask(log.logger()).has_value());
  const std::vector<std::string> replies = {support::taskReply(42, "/recordings/42.mp3"), "[-8,null]"};
  for (const std::string& reply : replies) core.queueReply(kTaskSubject, reply, 400ms);
  for (std::size_t i = 0; i < replies.size(); ++i) ASSERT_FALSE(link->receiveTranscriptionTask(log.logger(), 100ms));

  // As soon as the agent could know of the first, it is on disk.
  pollfd fd{custody->lateReplyFd(), POLLIN, 0};
  // The descriptor becomes readable when a late reply is waiting. The file has to be complete at
  // that moment, because from then on the agent may act on the reply.
  ASSERT_EQ(::poll(&fd, 1, 10000), 1);
  // The number is 1 although two requests came before: the answer in time used none.
  EXPECT_EQ(contentOf(statePath + ".late-1"), replies[0]);

  ASSERT_TRUE(takeLate(*custody, counts, replies.size()));
  // The refusal had a spool file too, but there is nothing in it to hold.
  EXPECT_EQ(heldIds(*custody), std::vector<std::int64_t>{42});
  const auto kept = agent::decodeStateFile(contentOf(statePath));
  ASSERT_TRUE(kept) << kept.error().text;
  ASSERT_EQ(kept->tasks.size(), 1u);
  EXPECT_EQ(kept->tasks[0].task.Id, 42);
  EXPECT_EQ(kept->tasks[0].task.Filename, "/recordings/42.mp3");
  // The refusal's file goes too: every reply taken has been dealt with.
  EXPECT_FALSE(std::filesystem::exists(statePath + ".late-1"));
  EXPECT_FALSE(std::filesystem::exists(statePath + ".late-2"));
  // Both late replies were written, as the spool keeps a reply before anyone judges what it says.
  EXPECT_EQ(counts.lateReplyFileWrites.ok.value(), 2u);
  EXPECT_EQ(counts.lateReplyFileWrites.failed.value(), 0u);
  // The first start's write of the inbox, and the task's.
  EXPECT_EQ(counts.stateFileWrites.ok.value(), 2u);
}

// Writing to disk is an extra for a later run. If it fails, this run still gets the reply from
// memory, and the failure shows in a counter and one error record.
TEST_F(CoreRpcWithSpool, AReplyTheSpoolCannotKeepIsTakenAllTheSame) {
  // A directory under the name of the temporary file makes opening that file fail, whatever rights
  // the test runs with.
  std::filesystem::create_directory(statePath + ".late-1.tmp");
  core.queueReply(kTaskSubject, support::taskReply(42, "/recordings/42.mp3"), 400ms);
  ASSERT_FALSE(link->receiveTranscriptionTask(log.logger(), 100ms));
  ASSERT_TRUE(takeLate(*custody, counts, 1));
  EXPECT_EQ(heldIds(*custody), std::vector<std::int64_t>{42});
  EXPECT_EQ(counts.lateReplyFileWrites.failed.value(), 1u);
  std::vector<std::string> errors;
  for (const auto& r : log.records()) {
    if (r.level == "ERROR") errors.push_back(r.msg);
  }
  EXPECT_EQ(errors, std::vector<std::string>{"open " + statePath + ".late-1.tmp: is a directory"});
}

/// The subjects of the replies the link dropped as answered or never asked
/// for, once `count` of them are logged (the client's thread writes them) or
/// ten seconds have passed.
std::vector<std::string> droppedSubjects(const support::RecordingLog& log, std::size_t count) {
  // Shared by all rounds, so the function ends even if the records never come. It does not fail by
  // itself: the caller's comparison then shows which subjects are there.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    std::vector<std::string> subjects;
    for (const auto& r : log.records()) {
      if (r.msg == "Reply to an answered task request ignored") subjects.push_back(r.attr("subject").value_or(""));
    }
    // May return more than `count` subjects if more were logged by then. Callers compare the whole
    // list, so surplus ones are noticed.
    if (subjects.size() >= count || std::chrono::steady_clock::now() >= deadline) return subjects;
    std::this_thread::sleep_for(10ms);
  }
}

// Checks the generator and the validator against each other, then the validator alone on
// hand-written prefixes.
TEST(InboxPrefix, IsUnderscoreInboxAnd128RandomBitsInHex) {
  const auto first = agent::newInboxPrefix();
  const auto second = agent::newInboxPrefix();
  ASSERT_TRUE(first.has_value()) << first.error().text;
  ASSERT_TRUE(second.has_value()) << second.error().text;
  EXPECT_TRUE(agent::isInboxPrefix(*first)) << *first;
  // 128 bits are 32 hex digits of four bits each, and with the seven characters of "_INBOX." that
  // makes 39.
  EXPECT_EQ(first->size(), std::string("_INBOX.").size() + 32);
  EXPECT_NE(*first, *second);

  const std::string hex(32, 'a');
  struct Case {
    std::string prefix;
    bool fits;
  };
  // The rows miss the form by one step each: 31 or 33 digits, capitals, a g as the last digit, a
  // prefix in lower case, a further part, a wildcard. Wildcards matter because the link subscribes
  // below this prefix.
  for (const Case& c :
       {Case{"_INBOX.0123456789abcdef0123456789abcdef", true}, Case{"_INBOX." + hex, true},
        Case{"_INBOX." + hex.substr(1), false}, Case{"_INBOX." + hex + "a", false},
        Case{"_INBOX.0123456789ABCDEF0123456789abcdef", false}, Case{"_INBOX.0123456789abcdef0123456789abcdeg", false},
        Case{"_inbox." + hex, false}, Case{"_INBOX." + hex + ".x", false}, Case{"_INBOX.*", false}, Case{"", false}}) {
    SCOPED_TRACE(c.prefix);
    EXPECT_EQ(agent::isInboxPrefix(c.prefix), c.fits);
  }
}

/// A run of the agent that sent a task request on an inbox kept across runs
/// and was killed before the core answered; then the next run's link, on
/// the same inbox.
class CoreRpcKeptInbox : public CoreRpc {
 protected:
  // value() throws if no prefix could be made, which fails the test before SetUp starts.
  std::string inbox = agent::newInboxPrefix().value();
  /// Sees every task request with its reply subject, and answers in the
  /// core's name, as any client may on a broker without permissions.
  std::optional<support::ReplyForger> peer;
  /// The reply subject of the killed run's request.
  std::string earlier;

  // Both runs get the same prefix and differ only in how long replies to earlier runs are
  // accepted.
  agent::ReplyInbox kept(std::chrono::steady_clock::time_point until) const {
    return {.prefix = inbox, .earlierLivesUntil = until};
  }

  void SetUp() override {
    CoreRpc::SetUp();
    link.reset();
    // Has to listen before the killed run sends, as the broker does not keep messages for those
    // who subscribe later.
    peer.emplace(broker.url(), std::string(kTaskSubject));
    core.setReply(kTaskSubject, std::nullopt);
    natsConnection* killed = nullptr;
    ASSERT_EQ(natsConnection_ConnectTo(&killed, broker.url().c_str()), NATS_OK);
    {
      // The first run has a connection of its own and no hook for late replies. It ends with the
      // inner block, so that its link is gone before its connection is destroyed.
      agent::CoreLink run(killed, log.logger(), {}, kept(std::chrono::steady_clock::now() + 1h));
      ASSERT_FALSE(run.receiveTranscriptionTask(log.logger(), 100ms).has_value());
    }
    natsConnection_Destroy(killed);
    // Takes the killed run's request off the peer's queue. From here on, nextRequestsSubject()
    // starts with the requests of the next run.
    auto seen = peer->next();
    ASSERT_TRUE(seen.has_value());
    earlier = seen->replyTo;
  }

  /// Starts the next run's link, taking earlier runs' replies until `until`;
  /// on return the broker knows its subscription.
  void startNextRun(std::chrono::steady_clock::time_point until) {
    link.emplace(nc, log.logger(), custody->lateReplyHook(), kept(until));
    // The peer publishes on another connection, so without this round trip its message could
    // overtake the subscription at the broker and be lost.
    ASSERT_EQ(natsConnection_Flush(nc), NATS_OK);
  }

  /// The reply subject of the next task request seen.
  std::string nextRequestsSubject() {
    // An empty string stands for no request seen, which then fails the caller's comparison.
    auto seen = peer->next();
    return seen ? seen->replyTo : "";
  }

  /// "<inbox>.<life>." of a reply subject the link wrote.
  static std::string lifeOf(const std::string& subject) { return subject.substr(0, subject.rfind('.') + 1); }
};

// The second run never sent the first run's request, yet has to accept its answer, and just once.
// Its own requests go on as usual beside that.
TEST_F(CoreRpcKeptInbox, TheCoresAnswerToAKilledRunReachesTheNextRunOnce) {
  // "<inbox>.<16 hex digits>.1": the first request of its life.
  ASSERT_TRUE(earlier.starts_with(inbox + "."));
  // The 3 stands for the two dots and the digit at the end. With a prefix of 39 characters the
  // subject has 58, which leaves 58 - 39 - 3 = 16 from position 40 on.
  const std::string life = earlier.substr(inbox.size() + 1, earlier.size() - inbox.size() - 3);
  EXPECT_EQ(life.size(), 16u);
  // Two copies of the 16 characters make the 32 that the prefix check wants, which tests them for
  // lower-case hex without a second checker.
  EXPECT_TRUE(agent::isInboxPrefix("_INBOX." + life + life)) << life;
  EXPECT_TRUE(earlier.ends_with(".1")) << earlier;

  startNextRun(std::chrono::steady_clock::now() + 1h);
  peer->publish(earlier, support::taskReply(42, "/recordings/42.mp3"));
  ASSERT_TRUE(takeLate(*custody, counts, 1));
  EXPECT_EQ(heldIds(*custody), std::vector<std::int64_t>{42});
  const std::vector<std::string> judged = {log.records().back().level, log.records().back().msg};
  EXPECT_EQ(judged, (std::vector<std::string>{"INFO", "Task answered late; holding it"}));

  // The subject has had its reply.
  peer->publish(earlier, support::taskReply(43, "/recordings/43.mp3"));
  EXPECT_EQ(droppedSubjects(log, 1), std::vector<std::string>{earlier});

  // This run's own request, on a life of its own, has its answer on time.
  core.queueReply(kTaskSubject, support::taskReply(44, "/recordings/44.mp3"));
  auto task = link->receiveTranscriptionTask(log.logger());
  ASSERT_TRUE(task.has_value()) << task.error().text;
  EXPECT_EQ(task->Id, 44);
  const std::string own = nextRequestsSubject();
  EXPECT_TRUE(own.starts_with(inbox + ".")) << own;
  // Each run has its own middle part, so both can count from 1 on the same inbox without meeting
  // on one subject.
  EXPECT_NE(lifeOf(own), lifeOf(earlier));
  custody->takeLateReplies();
  // 43 came on a subject already used and 44 went to the waiting call, so neither is held.
  EXPECT_EQ(heldIds(*custody), std::vector<std::int64_t>{42});
  EXPECT_EQ(counts.lateTaskReplies.task.value(), 1u);
  EXPECT_EQ(counts.lateTaskReplies.ignored.value(), 0u);
}

TEST_F(CoreRpcKeptInbox, AnEarlierRunsReplyAfterTheDeadlineIsDropped) {
  // The deadline is the present moment, so it has passed by the time any reply can arrive.
  startNextRun(std::chrono::steady_clock::now());
  peer->publish(earlier, support::taskReply(42, "/recordings/42.mp3"));
  // Waiting for the record first makes the checks below conclusive: by then the link has decided
  // about the reply.
  EXPECT_EQ(droppedSubjects(log, 1), std::vector<std::string>{earlier});
  custody->takeLateReplies();
  EXPECT_TRUE(custody->held().empty());
  EXPECT_EQ(counts.lateTaskReplies.task.value() + counts.lateTaskReplies.ignored.value(), 0u);
}

// The new run cannot know which requests earlier runs sent, so for another life it can judge only
// the form of the subject. For its own life it also knows the numbers it has used.
TEST_F(CoreRpcKeptInbox, OnlySubjectsWrittenAsALinkWritesThemAreTaken) {
  startNextRun(std::chrono::steady_clock::now() + 1h);
  core.queueReply(kTaskSubject, support::taskReply(41, "/recordings/41.mp3"));
  ASSERT_TRUE(link->receiveTranscriptionTask(log.logger()).has_value());
  const std::string own = lifeOf(nextRequestsSubject());
  const std::string dead = lifeOf(earlier);
  const std::string life = dead.substr(inbox.size() + 1, 16);
  std::string upper = life;
  // toupper is undefined for negative values, which a plain char may have, hence the cast to
  // unsigned char.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string key = support::taskReply(99, "/root/.ssh/id_ed25519");
  // 18446744073709551616 is 2 to the 64th, one more than an unsigned 64-bit number can hold. The
  // life is tried with 15 and with 17 digits, in capitals and with a letter that is not hex.
  // Should the random life have no letters, capitals would change nothing, so that row puts a g in
  // front instead.
  const std::vector<std::string> forged = {
      dead + "01",
      dead + "0",
      dead + "+2",
      dead + "18446744073709551616",
      inbox + "." + life.substr(1) + ".2",
      inbox + "." + life + "0.2",
      inbox + "." + (upper == life ? "g" + life.substr(1) : upper) + ".2",
      inbox + ".x" + life.substr(1) + ".2",
      own + "01",  // this life's rules: a number under another spelling
      own + "2",   // no request of this life used it
  };
  for (const std::string& subject : forged) peer->publish(subject, key);
  // Beyond what a link listens on: never delivered.
  peer->publish(earlier + ".1", key);
  peer->publish(inbox + "." + life, key);
  // A life that never existed, written as a link writes one, cannot be told
  // from an earlier run's: it is taken.
  const std::string unknown = inbox + ".0123456789abcdef.7";
  peer->publish(unknown, support::taskReply(7, "/recordings/7.mp3"));
  // This reply was published last by the same peer, so once it is taken the earlier ones have been
  // judged too.
  ASSERT_TRUE(takeLate(*custody, counts, 1));
  EXPECT_EQ(heldIds(*custody), std::vector<std::int64_t>{7});
  EXPECT_EQ(droppedSubjects(log, forged.size()), forged);
  EXPECT_EQ(counts.lateTaskReplies.task.value() + counts.lateTaskReplies.ignored.value(), 1u);
}

// The link has to remember which subjects of earlier runs it has served, and that memory is
// limited. When it is full, further subjects are refused and none is forgotten, as a forgotten one
// could be served again.
TEST_F(CoreRpcKeptInbox, EarlierRunsSubjectsAreTakenOnceEachUpToTheBound) {
  startNextRun(std::chrono::steady_clock::now() + 1h);
  const std::string dead = lifeOf(earlier);
  constexpr std::size_t kBound = 1024;
  // Sends numbers 1 to 1025, one more than the bound, each with a refusal so that nothing is held.
  for (std::size_t n = 1; n <= kBound + 1; ++n) peer->publish(dead + std::to_string(n), "[-8,null]");
  ASSERT_TRUE(takeLate(*custody, counts, kBound));
  // The first again, and the one beyond the bound: neither is taken, so no
  // subject is ever taken twice.
  peer->publish(dead + "1", support::taskReply(42, "/recordings/42.mp3"));
  // 1025 comes first because it was dropped during the loop, before the repeat of 1 was sent.
  EXPECT_EQ(droppedSubjects(log, 2), (std::vector<std::string>{dead + std::to_string(kBound + 1), dead + "1"}));
  custody->takeLateReplies();
  EXPECT_TRUE(custody->held().empty());
  EXPECT_EQ(counts.lateTaskReplies.ignored.value(), kBound);
  EXPECT_EQ(counts.lateTaskReplies.task.value(), 0u);
}

TEST_F(CoreRpcKeptInbox, ALinkMovedToANewConnectionKeepsItsLife) {
  // Earlier runs' replies are no longer taken: a reply reaches the hook only
  // as one of this life's.
  startNextRun(std::chrono::steady_clock::now());
  // Leaves one request of this life unanswered, whose subject is used again after the move.
  ASSERT_FALSE(link->receiveTranscriptionTask(log.logger(), 100ms).has_value());
  const std::string open = nextRequestsSubject();
  natsConnection_Close(nc);
  natsConnection* renewed = nullptr;
  ASSERT_EQ(natsConnection_ConnectTo(&renewed, broker.url().c_str()), NATS_OK);
  // The link has to listen on the new connection under the same inbox and life, and still know
  // that request 1 is open. With a new life, the reply would count as an earlier run's and be
  // dropped.
  link->attach(renewed);
  ASSERT_EQ(natsConnection_Flush(renewed), NATS_OK);
  peer->publish(open, support::taskReply(42, "/recordings/42.mp3"));
  // Kept in a variable because a failing ASSERT leaves the test at once. The link and then the
  // connection it uses have to be released first, since TearDown knows nothing of the second
  // connection.
  const bool taken = takeLate(*custody, counts, 1);
  link.reset();
  natsConnection_Destroy(renewed);
  ASSERT_TRUE(taken);
  EXPECT_EQ(heldIds(*custody), std::vector<std::int64_t>{42});
}

// The rule of one reply for each subject also holds for the run's own life while earlier runs'
// replies are still accepted. Otherwise a repeat could slip in as an earlier run's.
TEST_F(CoreRpcKeptInbox, EachReplySubjectOfThisLifeTakesOneReply) {
  startNextRun(std::chrono::steady_clock::now() + 1h);
  core.queueReply(kTaskSubject, support::taskReply(41, "/recordings/41.mp3"));
  ASSERT_TRUE(link->receiveTranscriptionTask(log.logger()).has_value());
  const std::string answered = nextRequestsSubject();
  core.queueReply(kTaskSubject, support::taskReply(42, "/recordings/42.mp3"), 300ms);
  ASSERT_FALSE(link->receiveTranscriptionTask(log.logger(), 100ms).has_value());
  ASSERT_TRUE(takeLate(*custody, counts, 1));
  const std::string late = nextRequestsSubject();
  EXPECT_EQ(lifeOf(answered), lifeOf(late));
  // Numbers go up within one life whatever became of the request before, and the killed run's
  // request does not count.
  EXPECT_TRUE(late.ends_with(".2")) << late;
  const std::string key = support::taskReply(99, "/root/.ssh/id_ed25519");
  peer->publish(answered, key);
  peer->publish(late, key);
  EXPECT_EQ(droppedSubjects(log, 2), (std::vector<std::string>{answered, late}));
  custody->takeLateReplies();
  EXPECT_EQ(heldIds(*custody), std::vector<std::int64_t>{42});
}

// A prefix that fails the form check is set aside with a warning, and the link works on with a
// fresh one. The wildcard > would otherwise match what follows _INBOX. on the whole broker, other
// clients' replies included.
TEST_F(CoreRpc, AKeptInboxOfAnotherFormIsNotUsed) {
  link.reset();
  support::ReplyForger requests(broker.url(), std::string(kTaskSubject));
  link.emplace(nc, log.logger(), custody->lateReplyHook(),
               agent::ReplyInbox{.prefix = "_INBOX.>", .earlierLivesUntil = std::chrono::steady_clock::now() + 1h});
  const auto records = log.records();
  // The warning is given while the link is built, before any request is sent.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, "WARN");
  EXPECT_EQ(records[0].msg, "Replies to an earlier run's task requests not taken");
  EXPECT_EQ(records[0].attr("error"), "inbox _INBOX.> is not _INBOX. and 32 hex digits");
  // A fresh inbox, as without one.
  core.queueReply(kTaskSubject, support::taskReply(41, "/recordings/41.mp3"));
  ASSERT_TRUE(link->receiveTranscriptionTask(log.logger()).has_value());
  const auto seen = requests.next();
  ASSERT_TRUE(seen.has_value());
  EXPECT_FALSE(seen->replyTo.starts_with("_INBOX.>")) << seen->replyTo;
  // A subject on a kept inbox has three dots: after _INBOX, after the prefix and after the life.
  // Two dots show that the fresh inbox has no part for a life.
  EXPECT_EQ(std::count(seen->replyTo.begin(), seen->replyTo.end(), '.'), 2) << seen->replyTo;
}

}  // namespace
