#include "cmd/agent/stt_client.h"

#include <gtest/gtest.h>
#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/curl_global.h"
#include "tests/support/fake_stt.h"
#include "tests/support/nats_server.h"
#include "tests/support/raw_http_peer.h"
#include "tests/support/temp_dir.h"

namespace agent {
namespace {

using namespace std::chrono_literals;
using support::RawHttpPeer;
using support::RawReply;
using Then = RawReply::Then;

const std::chrono::system_clock::time_point kTime{std::chrono::seconds(1'700'000'000)};

/// A logger whose records are kept for inspection, stamped with a fixed time.
struct CapturedLog {
  std::vector<std::string> lines;
  logging::Logger logger{[this](std::string_view line) { lines.emplace_back(line); }, [] { return kTime; }};
};

std::string errorLine(std::string_view msg) { return logging::formatRecord(kTime, logging::Level::Error, msg, {}); }

std::string randomBytes(std::size_t size) {
  std::mt19937 generator(20240503);
  std::uniform_int_distribution<int> byte(0, 255);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(byte(generator));
  return bytes;
}

/// True when some descriptor of this process still refers to `path`.
bool isOpenInProcess(const std::filesystem::path& path) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink(entry.path(), ec);
    if (!ec && target == path) return true;
  }
  return false;
}

/// The agent's own bounds.
const STTLimits kLimits{};

std::string refusedUrl() { return "http://127.0.0.1:" + std::to_string(support::freePort()); }

TEST(SttClientTest, UploadStreamsTheFileChunkedWithItsHeaders) {
  struct Case {
    const char* name;
    std::size_t size;
  } cases[] = {{"three megabytes of random bytes", 3 * 1024 * 1024 + 17}, {"empty file", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    support::FakeStt stt;
    stt.setReply("/transcribe", 200, "job-7");
    support::TempDir dir;
    std::string content = randomBytes(c.size);
    auto file = dir.write("42.mp3", content);
    CapturedLog log;

    auto id = STTClient({.Host = stt.url(), .Username = "agent-01"}, kLimits)
                  .requestTranscription(log.logger, file.string(), 42);

    ASSERT_TRUE(id.has_value()) << id.error().text;
    EXPECT_EQ(id->jobId, "job-7");
    EXPECT_EQ(id->bytes, content.size());
    EXPECT_TRUE(log.lines.empty());
    EXPECT_FALSE(isOpenInProcess(file));
    auto requests = stt.requests();
    ASSERT_EQ(requests.size(), 1u);
    const support::RecordedRequest& r = requests[0];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/transcribe");
    EXPECT_EQ(r.header("Content-Type"), "audio/mpeg");
    EXPECT_EQ(r.header("X-User"), "agent-01");
    EXPECT_EQ(r.header("X-Id"), "42");
    EXPECT_TRUE(r.chunked);
    EXPECT_EQ(r.header("Content-Length"), std::nullopt);
    EXPECT_EQ(r.header("Expect"), std::nullopt);
    EXPECT_EQ(r.body.size(), content.size());
    EXPECT_TRUE(r.body == content);
  }
}

TEST(SttClientTest, UploadSendsTheIdInDecimal) {
  struct Case {
    const char* name;
    std::int64_t id;
    const char* header;
  } cases[] = {
      {"zero", 0, "0"},
      {"negative", -42, "-42"},
      {"smallest", std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
      {"largest", std::numeric_limits<std::int64_t>::max(), "9223372036854775807"},
  };
  support::FakeStt stt;
  stt.setReply("/transcribe", 200, "job-1");
  support::TempDir dir;
  auto file = dir.write("a.mp3", "abc");
  CapturedLog log;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(
        STTClient({.Host = stt.url(), .Username = "u"}, kLimits).requestTranscription(log.logger, file.string(), c.id));
    EXPECT_EQ(stt.requests().back().header("X-Id"), c.header);
  }
}

TEST(SttClientTest, EndpointPathIsAppendedToTheBaseUrlAsText) {
  support::FakeStt stt;
  support::TempDir dir;
  auto file = dir.write("a.mp3", "abc");
  CapturedLog log;
  config::STTServiceConfig cfg{.Host = stt.url() + "/", .Username = "u"};
  stt.setReply("//poll_all", 200, "[]");
  stt.setReply("/stt/a/../poll_all", 200, "[]");
  stt.setReply("//transcribe", 200, "job-1");

  ASSERT_TRUE(STTClient(cfg, kLimits).pollJobs());
  ASSERT_TRUE(STTClient(cfg, kLimits).requestTranscription(log.logger, file.string(), 1));
  ASSERT_TRUE(STTClient(cfg, kLimits).removeProcessedTranscriptions({"j-1"}));
  cfg.Host = stt.url() + "/stt/a/..";
  ASSERT_TRUE(STTClient(cfg, kLimits).pollJobs());

  auto requests = stt.requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].target, "//poll_all");
  EXPECT_EQ(requests[1].target, "//transcribe");
  EXPECT_EQ(requests[2].target, "//remove");
  EXPECT_EQ(requests[3].target, "/stt/a/../poll_all");
}

TEST(SttClientTest, FileThatCannotBeOpenedFailsWithTheOpenErrorAndSendsNothing) {
  support::FakeStt stt;
  support::TempDir dir;
  const std::string existing = dir.write("a.mp3", "audio of a").string();
  using namespace std::string_literals;
  struct Case {
    const char* name;
    std::string path;
    std::string reason;
  } cases[] = {
      {"missing", (dir.path() / "missing.mp3").string(), "no such file or directory"},
      // No file has such a name; the part before the NUL names another one.
      {"NUL inside the name", existing + "\0x"s, "invalid argument"},
      {"NUL at the end of the name", existing + "\0"s, "invalid argument"},
      {"only a NUL", "\0"s, "invalid argument"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CapturedLog log;

    auto id = STTClient({.Host = stt.url(), .Username = "u"}, kLimits).requestTranscription(log.logger, c.path, 42);

    ASSERT_FALSE(id.has_value());
    EXPECT_EQ(id.error().text, "open " + c.path + ": " + c.reason);
    EXPECT_TRUE(log.lines.empty());
    EXPECT_TRUE(stt.requests().empty());
  }
}

TEST(SttClientTest, UploadIsJudgedByItsStatus) {
  support::TempDir dir;
  auto file = dir.write("a.mp3", "abc");
  const std::string longBody = std::string(511, 'x') + "\xc3\xa9" + std::string(100, 'y');
  struct Case {
    const char* name;
    support::SttReply reply;
    /// The job id on success; otherwise the refusal's status and the
    /// `message` logged with it.
    std::optional<std::string> id;
    long status = 0;
    std::string message = {};
  } cases[] = {
      {"200", {.status = 200, .body = "job-7"}, "job-7"},
      {"201", {.status = 201, .body = "job-8"}, "job-8"},
      {"299", {.status = 299, .body = "job-9"}, "job-9"},
      {"500 with a body", {.status = 500, .body = "internal trouble"}, std::nullopt, 500, "internal trouble"},
      {"503 with an empty body", {.status = 503, .body = ""}, std::nullopt, 503, ""},
      {"404", {.status = 404, .body = "no such path"}, std::nullopt, 404, "no such path"},
      {"408 is no judgement", {.status = 408, .body = "slow"}, std::nullopt, 408, "slow"},
      {"429 is no judgement", {.status = 429, .body = "busy"}, std::nullopt, 429, "busy"},
      {"300", {.status = 300, .body = "job-10"}, std::nullopt, 300, "job-10"},
      // Cut at 512 bytes, even inside a UTF-8 sequence.
      {"413 with a long body", {.status = 413, .body = longBody}, std::nullopt, 413, longBody.substr(0, 512)},
      {"502 whose body breaks off",
       {.status = 502, .body = "bad gateway", .contentType = "text/plain", .cutAfter = 3},
       std::nullopt,
       502,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    support::FakeStt stt;
    stt.setReply("/transcribe", c.reply);
    CapturedLog log;

    auto id =
        STTClient({.Host = stt.url(), .Username = "u"}, kLimits).requestTranscription(log.logger, file.string(), 1);

    EXPECT_FALSE(isOpenInProcess(file));
    if (c.id) {
      ASSERT_TRUE(id.has_value()) << id.error().text;
      EXPECT_EQ(id->jobId, *c.id);
      EXPECT_TRUE(log.lines.empty());
      continue;
    }
    ASSERT_FALSE(id.has_value()) << id->jobId;
    // A 4xx other than 408 and 429 is the service's judgement of this upload;
    // 429 and 503 say the service is busy.
    const bool busy = c.status == 429 || c.status == 503;
    const bool forGood = c.status >= 400 && c.status <= 499 && c.status != 408 && !busy;
    EXPECT_EQ(id.error().kind, busy ? STTErrorKind::Busy : (forGood ? STTErrorKind::Rejected : STTErrorKind::Refused));
    EXPECT_EQ(id.error().text, "Post \"" + stt.url() + "/transcribe\": status " + std::to_string(c.status));
    EXPECT_EQ(id.error().status, c.status);
    EXPECT_EQ(log.lines, std::vector<std::string>{logging::formatRecord(
                             kTime, logging::Level::Error, "Could not request transcription",
                             {{"code", static_cast<std::int64_t>(c.status)}, {"message", c.message}})});
  }
}

TEST(SttClientTest, ABusyServiceSaysHowLongToWait) {
  support::TempDir dir;
  auto file = dir.write("a.mp3", "abc");
  struct Case {
    const char* name;
    int status;
    /// The Retry-After sent; none when empty.
    std::string retryAfter;
    STTErrorKind kind;
    std::optional<std::chrono::seconds> wait;
  } cases[] = {
      {"429 with seconds", 429, "20", STTErrorKind::Busy, 20s},
      {"503 with seconds and blanks", 503, " 7 ", STTErrorKind::Busy, 7s},
      {"503 without Retry-After", 503, "", STTErrorKind::Busy, std::nullopt},
      {"429 asking no wait", 429, "0", STTErrorKind::Busy, std::nullopt},
      {"429 with a negative wait", 429, "-5", STTErrorKind::Busy, std::nullopt},
      {"429 with words", 429, "later", STTErrorKind::Busy, std::nullopt},
      {"429 with a date long past", 429, "Sun, 06 Nov 1994 08:49:37 GMT", STTErrorKind::Busy, std::nullopt},
      {"a day is passed on as it is (the wait is bounded later)", 429, "86400", STTErrorKind::Busy, 86400s},
      {"500 is not busy, whatever it says", 500, "20", STTErrorKind::Refused, std::nullopt},
      {"408 is not busy", 408, "20", STTErrorKind::Refused, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    support::SttReply reply{.status = c.status, .body = "busy", .contentType = "text/plain", .cutAfter = std::nullopt};
    if (!c.retryAfter.empty()) reply.headers.emplace_back("Retry-After", c.retryAfter);
    support::FakeStt stt;
    stt.setReply("/transcribe", reply);
    stt.setReply("/poll_all", reply);
    const STTClient client({.Host = stt.url(), .Username = "u"}, kLimits);
    CapturedLog log;

    auto upload = client.requestTranscription(log.logger, file.string(), 1);
    auto poll = client.pollJobs();

    ASSERT_FALSE(upload.has_value());
    ASSERT_FALSE(poll.has_value());
    for (const STTError* error : {&upload.error(), &poll.error()}) {
      EXPECT_EQ(error->kind, c.kind);
      EXPECT_EQ(error->status, c.status);
      EXPECT_EQ(error->retryAfter, c.wait);
    }
  }
}

TEST(SttClientTest, RefusedConnectionIsAFailedExchange) {
  std::string base = refusedUrl();
  config::STTServiceConfig cfg{.Host = base, .Username = "u"};
  support::TempDir dir;
  auto file = dir.write("a.mp3", "abc");
  CapturedLog log;

  auto poll = STTClient(cfg, kLimits).pollJobs();
  ASSERT_FALSE(poll.has_value());
  EXPECT_EQ(poll.error().kind, STTErrorKind::Failed);
  EXPECT_TRUE(poll.error().text.starts_with("Post \"" + base + "/poll_all\": ")) << poll.error().text;
  EXPECT_TRUE(poll.error().text.ends_with(": connection refused")) << poll.error().text;

  auto id = STTClient(cfg, kLimits).requestTranscription(log.logger, file.string(), 1);
  ASSERT_FALSE(id.has_value());
  EXPECT_TRUE(id.error().text.starts_with("Post \"" + base + "/transcribe\": ")) << id.error().text;
  EXPECT_EQ(log.lines, std::vector<std::string>{errorLine("Could not request transcription")});
  EXPECT_FALSE(isOpenInProcess(file));

  auto removed = STTClient(cfg, kLimits).removeProcessedTranscriptions({"j-1"});
  ASSERT_FALSE(removed.has_value());
  EXPECT_TRUE(removed.error().text.starts_with("Post \"" + base + "/remove\": ")) << removed.error().text;
}

TEST(SttClientTest, RemoveSendsTheIdsInOrderWithTheirLength) {
  support::FakeStt stt;
  // The reply is not examined: an error status is no failure.
  stt.setReply("/remove", 500, "nope");

  auto removed =
      STTClient({.Host = stt.url(), .Username = "agent-01"}, kLimits).removeProcessedTranscriptions({"j-17", "j-18"});

  ASSERT_TRUE(removed.has_value()) << removed.error().text;
  auto requests = stt.requestsTo("/remove");
  ASSERT_EQ(requests.size(), 1u);
  const support::RecordedRequest& r = requests[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.body, R"({"ids":["j-17","j-18"]})");
  EXPECT_EQ(r.header("Content-Length"), "23");
  EXPECT_FALSE(r.chunked);
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(r.header("X-User"), "agent-01");
  EXPECT_EQ(r.header("Expect"), std::nullopt);
}

TEST(SttClientTest, PollSendsAnEmptyBodyAndTheUserEvenWhenEmpty) {
  RawHttpPeer peer;
  peer.setReply("/poll_all", {.bytes = "HTTP/1.1 200 OK\r\nContent-Length: 25\r\n\r\n[{\"id\":\"j-1\",\"status\":2}]"});

  auto reply = STTClient({.Host = peer.url(), .Username = ""}, kLimits).pollJobs();

  ASSERT_TRUE(reply.has_value()) << reply.error().text;
  EXPECT_EQ(reply->body(), R"([{"id":"j-1","status":2}])");
  ASSERT_EQ(reply->entries().size(), 1u);
  EXPECT_EQ(reply->entries()[0].Id, "j-1");
  ASSERT_TRUE(peer.waitForExchanges(1, 10s));
  const std::vector<std::string> lines = peer.exchanges()[0].head;
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "POST /poll_all HTTP/1.1");
  auto has = [&lines](std::string_view line) { return std::find(lines.begin(), lines.end(), line) != lines.end(); };
  EXPECT_TRUE(has("Content-Length: 0"));
  EXPECT_TRUE(has("Content-Type: application/json"));
  EXPECT_TRUE(has("X-User:") || has("X-User: ")) << testing::PrintToString(lines);
  for (const std::string& line : lines) {
    EXPECT_FALSE(line.starts_with("Expect:")) << line;
    EXPECT_FALSE(line.starts_with("Transfer-Encoding:")) << line;
  }
}

TEST(SttClientTest, EveryRequestCarriesTheUserAnEmptyOneForBlanks) {
  support::TempDir dir;
  const std::string file = dir.write("a.mp3", "abc").string();
  struct Case {
    const char* name;
    std::string username;
    std::string line;
  } cases[] = {
      {"a name", "agent-01", "X-User: agent-01"},
      {"empty", "", "X-User:"},
      {"spaces", "   ", "X-User:"},
      {"a tab", "\t", "X-User:"},
      {"spaces and tabs", " \t \t", "X-User:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawHttpPeer peer;
    const RawReply ok{.bytes = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n[]"};
    peer.setReply("/poll_all", ok);
    peer.setReply("/transcribe", ok);
    peer.setReply("/remove", ok);
    const config::STTServiceConfig cfg{.Host = peer.url(), .Username = c.username};
    CapturedLog log;

    ASSERT_TRUE(STTClient(cfg, kLimits).pollJobs());
    ASSERT_TRUE(STTClient(cfg, kLimits).requestTranscription(log.logger, file, 1));
    ASSERT_TRUE(STTClient(cfg, kLimits).removeProcessedTranscriptions({"j-1"}));

    ASSERT_TRUE(peer.waitForExchanges(3, 10s));
    for (const support::RawExchange& exchange : peer.exchanges()) {
      SCOPED_TRACE(exchange.target);
      std::vector<std::string> users;
      for (const std::string& line : exchange.head) {
        if (line.size() >= 7 && strncasecmp(line.c_str(), "X-User:", 7) == 0) users.push_back(line);
      }
      EXPECT_EQ(users, std::vector<std::string>{c.line});
    }
  }
}

TEST(SttClientTest, PollReturnsAnErrorStatusWithItsBody) {
  support::FakeStt stt;
  stt.setReply("/poll_all", 503, "busy");

  auto reply = STTClient({.Host = stt.url(), .Username = "u"}, kLimits).pollJobs();

  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().kind, STTErrorKind::Busy);
  EXPECT_EQ(reply.error().status, 503);
  EXPECT_EQ(reply.error().body, "busy");
}

TEST(SttClientTest, UploadLogsWhetherTheRequestCouldNotBeFormedOrFailed) {
  support::TempDir dir;
  auto file = dir.write("a.mp3", "abc");
  struct Case {
    const char* name;
    std::string host;
    std::string text;
    std::string logged;
  } cases[] = {
      {"does not parse", "http://[::1", R"(parse "http://[::1/transcribe": invalid IP literal "[::1")",
       errorLine(
           R"(Could not create transcription request: parse "http://[::1/transcribe": invalid IP literal "[::1")")},
      {"unsupported scheme", "ftp://x", R"(parse "ftp://x/transcribe": unsupported protocol scheme "ftp")",
       errorLine(
           R"(Could not create transcription request: parse "ftp://x/transcribe": unsupported protocol scheme "ftp")")},
      {"port no connection can use", "http://127.0.0.1:99999",
       R"(Post "http://127.0.0.1:99999/transcribe": Port number was not a decimal number between 0 and 65535)",
       errorLine("Could not request transcription")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CapturedLog log;
    auto id = STTClient({.Host = c.host, .Username = "u"}, kLimits).requestTranscription(log.logger, file.string(), 1);
    ASSERT_FALSE(id.has_value());
    EXPECT_EQ(id.error().text, c.text);
    EXPECT_EQ(log.lines, std::vector<std::string>{c.logged});
    EXPECT_FALSE(isOpenInProcess(file));
  }
}

// Only a regular file has an end to upload: a FIFO would block the open
// (and with it the whole agent) until a writer came, a device such as
// /dev/zero would be uploaded for ever, and a directory cannot be read.
TEST(SttClientTest, FileThatIsNotARegularFileIsRefusedAndNothingIsSent) {
  support::FakeStt stt;
  support::TempDir dir;
  const std::string fifo = (dir.path() / "fifo.mp3").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& path : {fifo, std::string("/dev/zero"), dir.path().string()}) {
    SCOPED_TRACE(path);
    CapturedLog log;

    auto id = STTClient({.Host = stt.url(), .Username = "u"}, kLimits).requestTranscription(log.logger, path, 1);

    ASSERT_FALSE(id.has_value());
    EXPECT_EQ(id.error().kind, STTErrorKind::Failed);
    EXPECT_EQ(id.error().text, "open " + path + ": not a regular file");
    EXPECT_TRUE(log.lines.empty());
    EXPECT_FALSE(isOpenInProcess(path));
  }
  EXPECT_TRUE(stt.requests().empty());
}

TEST(SttClientTest, StalledExchangeIsAbandoned) {
  support::FakeStt stt;
  stt.stall("/transcribe");
  support::TempDir dir;
  // A few bytes only: curl averages its speed over the last five seconds, so
  // a large body would postpone the verdict by that much.
  auto file = dir.write("a.mp3", "abc");
  CapturedLog log;
  config::STTServiceConfig cfg{.Host = stt.url(), .Username = "u"};

  auto start = std::chrono::steady_clock::now();
  auto id =
      STTClient(cfg, {.timeouts = {.connect = 10s, .stalled = 1s}}).requestTranscription(log.logger, file.string(), 1);
  auto elapsed = std::chrono::steady_clock::now() - start;

  ASSERT_FALSE(id.has_value());
  EXPECT_NE(id.error().text.find("Operation too slow"), std::string::npos) << id.error().text;
  EXPECT_EQ(log.lines, std::vector<std::string>{errorLine("Could not request transcription")});
  EXPECT_FALSE(isOpenInProcess(file));
  EXPECT_LT(elapsed, 30s) << std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count() << " ms";
  // The whole upload had arrived before the service went quiet.
  ASSERT_EQ(stt.requestsTo("/transcribe").size(), 1u);
  EXPECT_EQ(stt.requestsTo("/transcribe")[0].body, "abc");
}

TEST(SttClientTest, ReplyCutOffAfterItsHeadersIsABodyReadFailure) {
  support::FakeStt stt;
  stt.setReply("/transcribe", {.status = 200, .body = "job-123456", .contentType = "text/plain", .cutAfter = 3});
  stt.setReply("/poll_all", {.status = 500, .body = "[]", .contentType = "application/json", .cutAfter = 0});
  support::TempDir dir;
  auto file = dir.write("a.mp3", "abc");
  CapturedLog log;
  config::STTServiceConfig cfg{.Host = stt.url(), .Username = "u"};

  auto id = STTClient(cfg, kLimits).requestTranscription(log.logger, file.string(), 1);
  ASSERT_FALSE(id.has_value());
  EXPECT_TRUE(id.error().text.starts_with("Post \"" + stt.url() + "/transcribe\": ")) << id.error().text;
  EXPECT_EQ(log.lines, std::vector<std::string>{errorLine("Could not read response body")});

  auto poll = STTClient(cfg, kLimits).pollJobs();
  ASSERT_FALSE(poll.has_value());
  EXPECT_EQ(poll.error().kind, STTErrorKind::Refused);
  EXPECT_EQ(poll.error().status, 500);
}

/// How long `call` took.
template <class Call>
std::chrono::milliseconds timed(Call&& call) {
  const auto start = std::chrono::steady_clock::now();
  call();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
}

TEST(SttClientTest, RefusedPollKeepsTheStartOfItsBodyAndDropsTheConnection) {
  struct Case {
    const char* name;
    std::string replyBytes;
    Then then;
    long status;
    std::string body;
    bool hungUp;
  } cases[] = {
      {"endless body", "HTTP/1.1 500 Internal Server Error\r\n\r\n", Then::Endless, 500, std::string(512, 'x'), true},
      {"body that stalls", "HTTP/1.1 503 Busy\r\nRetry-After: 30\r\nContent-Length: 100\r\n\r\nbusy", Then::Stall, 503,
       "busy", true},
      {"long body sent whole", "HTTP/1.1 401 Unauthorized\r\nContent-Length: 600\r\n\r\n" + std::string(600, 'y'),
       Then::Close, 401, std::string(512, 'y'), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawHttpPeer peer;
    peer.setReply("/poll_all", {.bytes = c.replyBytes, .then = c.then});

    std::optional<std::expected<PolledJobs, STTError>> reply;
    const auto elapsed = timed([&] { reply = STTClient({.Host = peer.url(), .Username = "u"}, kLimits).pollJobs(); });

    ASSERT_FALSE(reply->has_value());
    const STTError& error = reply->error();
    const STTErrorKind kind = c.status == 401 ? STTErrorKind::Rejected : STTErrorKind::Refused;
    EXPECT_EQ(error.kind, c.status == 503 ? STTErrorKind::Busy : kind);
    EXPECT_EQ(error.status, c.status);
    // A body cut short still leaves the head's Retry-After read.
    EXPECT_EQ(error.retryAfter, c.status == 503 ? std::optional(30s) : std::nullopt);
    // Compared without printing: a failure here may hold hundreds of megabytes.
    EXPECT_EQ(error.body.size(), c.body.size());
    EXPECT_TRUE(error.body == c.body);
    // The stall bound is a minute; the wait for a refusal's body is seconds.
    EXPECT_LT(elapsed, 20s) << elapsed.count() << " ms";
    ASSERT_TRUE(peer.waitForExchanges(1, 10s));
    EXPECT_EQ(peer.exchanges()[0].clientHungUp, c.hungUp);
    EXPECT_LT(peer.exchanges()[0].sent, RawHttpPeer::kEndlessCap);
  }
}

TEST(SttClientTest, RemoveReadsNothingOfTheReplyBeyondItsHeaders) {
  struct Case {
    const char* name;
    RawReply reply;
    bool hungUp;
  } cases[] = {
      {"endless body", {.bytes = "HTTP/1.1 200 OK\r\n\r\n", .then = Then::Endless}, true},
      {"body that stalls", {.bytes = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc", .then = Then::Stall}, true},
      {"body cut short", {.bytes = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc", .then = Then::Close}, false},
      {"refusal whose body stalls",
       {.bytes = "HTTP/1.1 500 Oops\r\nContent-Length: 100\r\n\r\n", .then = Then::Stall},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawHttpPeer peer;
    peer.setReply("/remove", c.reply);

    std::expected<void, STTError> removed;
    const auto elapsed = timed([&] {
      removed = STTClient({.Host = peer.url(), .Username = "u"}, kLimits).removeProcessedTranscriptions({"j-1"});
    });

    EXPECT_TRUE(removed.has_value()) << removed.error().text;
    EXPECT_LT(elapsed, 20s) << elapsed.count() << " ms";
    ASSERT_TRUE(peer.waitForExchanges(1, 10s));
    EXPECT_EQ(peer.exchanges()[0].body, R"({"ids":["j-1"]})");
    EXPECT_EQ(peer.exchanges()[0].clientHungUp, c.hungUp);
    EXPECT_LT(peer.exchanges()[0].sent, RawHttpPeer::kEndlessCap);
  }
}

TEST(SttClientTest, PollReplyLongerThanItsBoundFailsThePoll) {
  STTLimits limits;
  limits.maxPollReply = 1024;
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n";
  struct Case {
    const char* name;
    RawReply reply;
    bool fails;
  } cases[] = {
      {"exactly the bound",
       {.bytes = head + "Content-Length: 1024\r\n\r\n[" + std::string(1022, ' ') + "]", .then = Then::Close},
       false},
      {"one byte more",
       {.bytes = head + "Content-Length: 1025\r\n\r\n" + std::string(1025, ' '), .then = Then::Close},
       true},
      {"endless", {.bytes = head + "\r\n", .then = Then::Endless}, true},
      // Judged by its declared length, before the body would have come.
      {"declared longer, then stalling", {.bytes = head + "Content-Length: 1025\r\n\r\n", .then = Then::Stall}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawHttpPeer peer;
    peer.setReply("/poll_all", c.reply);

    auto reply = STTClient({.Host = peer.url(), .Username = "u"}, limits).pollJobs();

    if (!c.fails) {
      ASSERT_TRUE(reply.has_value()) << reply.error().text;
      EXPECT_EQ(reply->body().size(), 1024u);
      continue;
    }
    if (reply.has_value()) {
      ADD_FAILURE() << "the poll succeeded with " << reply->body().size() << " bytes";
      continue;
    }
    EXPECT_EQ(reply.error().kind, STTErrorKind::Failed);
    EXPECT_EQ(reply.error().text, "Post \"" + peer.url() + "/poll_all\": reply body larger than 1024 bytes");
    ASSERT_TRUE(peer.waitForExchanges(1, 10s));
    EXPECT_LT(peer.exchanges()[0].sent, RawHttpPeer::kEndlessCap);
  }
}

#ifndef __SANITIZE_ADDRESS__
/// This process's peak resident memory in KiB since the last reset.
long peakRssKiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return -1;
}

// Room for a declared body is made ahead, but a peer that declares the whole
// bound and sends a few bytes must not cost the memory it announced. (Under
// AddressSanitizer an allocation's shadow is written, so it is measured on
// the plain build only.)
TEST(SttClientTest, PollDeclaringTheWholeBoundCostsOnlyWhatArrives) {
  RawHttpPeer peer;
  peer.setReply("/poll_all",
                {.bytes = "HTTP/1.1 200 OK\r\nContent-Length: 1073741824\r\n\r\n[{\"id\":", .then = Then::Close});
  std::ofstream("/proc/self/clear_refs") << "5";
  const long before = peakRssKiB();

  auto reply = STTClient({.Host = peer.url(), .Username = "u"}, kLimits).pollJobs();

  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().kind, STTErrorKind::Failed);
  EXPECT_LT(peakRssKiB() - before, 64 * 1024);
}
#endif

TEST(SttClientTest, PollBoundDefaultsToOneGibibyte) { EXPECT_EQ(STTLimits{}.maxPollReply, 1073741824u); }

// The reply to an accepted upload is a job id: read up to its bound, and a
// longer one, sent whole, without a length or without end, fails the upload.
TEST(SttClientTest, UploadReplyLongerThanItsBoundFailsTheUpload) {
  const std::size_t bound = STTLimits{}.maxUploadReply;
  ASSERT_EQ(bound, 65536u);
  const std::string head = "HTTP/1.1 200 OK\r\n";
  struct Case {
    const char* name;
    RawReply reply;
    bool fails;
  } cases[] = {
      {"exactly the bound",
       {.bytes = head + "Content-Length: 65536\r\n\r\n" + std::string(bound, 'j'), .then = Then::Close},
       false},
      {"one byte more, declared",
       {.bytes = head + "Content-Length: 65537\r\n\r\n" + std::string(bound + 1, 'j'), .then = Then::Close},
       true},
      {"one byte more, up to the close",
       {.bytes = head + "Connection: close\r\n\r\n" + std::string(bound + 1, 'j'), .then = Then::Close},
       true},
      {"endless", {.bytes = head + "\r\n", .then = Then::Endless}, true},
  };
  support::TempDir dir;
  const auto file = dir.write("a.mp3", "ID3 audio");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawHttpPeer peer;
    peer.setReply("/transcribe", c.reply);
    CapturedLog log;

    auto id =
        STTClient({.Host = peer.url(), .Username = "u"}, kLimits).requestTranscription(log.logger, file.string(), 1);

    ASSERT_TRUE(peer.waitForExchanges(1, 10s));
    EXPECT_LT(peer.exchanges()[0].sent, RawHttpPeer::kEndlessCap);
    if (!c.fails) {
      ASSERT_TRUE(id.has_value()) << id.error().text;
      EXPECT_TRUE(id->jobId == std::string(bound, 'j'));
      continue;
    }
    if (id.has_value()) {
      ADD_FAILURE() << "the upload succeeded with an id of " << id->jobId.size() << " bytes";
      continue;
    }
    EXPECT_EQ(id.error().kind, STTErrorKind::Failed);
    EXPECT_EQ(id.error().text, "Post \"" + peer.url() + "/transcribe\": reply body larger than 65536 bytes");
    EXPECT_EQ(log.lines, std::vector<std::string>{errorLine("Could not request transcription")});
  }
}

// A password written into the service's URL is sent, and shown as xxxxx in
// every error text.
TEST(SttClientTest, PasswordInTheServiceUrlIsMaskedInARefusedUpload) {
  support::FakeStt stt;
  stt.setReply("/transcribe", 500, "down");
  std::string host = stt.url();
  host.insert(host.find("://") + 3, "bob:HttpPass9@");
  std::string shown = stt.url();
  shown.insert(shown.find("://") + 3, "bob:xxxxx@");
  support::TempDir dir;
  const auto file = dir.write("a.mp3", "ID3 audio");
  CapturedLog log;

  auto id = STTClient({.Host = host, .Username = "u"}, kLimits).requestTranscription(log.logger, file.string(), 1);

  ASSERT_FALSE(id.has_value());
  EXPECT_EQ(id.error().text, "Post \"" + shown + "/transcribe\": status 500");
  ASSERT_EQ(stt.requestsTo("/transcribe").size(), 1u);
  EXPECT_EQ(stt.requestsTo("/transcribe")[0].header("Authorization"), "Basic Ym9iOkh0dHBQYXNzOQ==");
}

// A reply's head has a bound: one header line beyond it (which libcurl
// itself refuses), many lines that add up beyond it, or a header that never
// ends.
TEST(SttClientTest, ReplyHeadLongerThanItsBoundFailsTheExchange) {
  std::string manyLines;
  while (manyLines.size() <= kMaxReplyHeadBytes) manyLines += "X-Filler: " + std::string(100, 'f') + "\r\n";
  struct Case {
    const char* name;
    RawReply reply;
  } cases[] = {
      {"one long line",
       {.bytes = "HTTP/1.1 200 OK\r\nX-Long: " + std::string(200 * 1024, 'l') + "\r\n\r\n[]", .then = Then::Close}},
      {"many lines", {.bytes = "HTTP/1.1 200 OK\r\n" + manyLines + "\r\n[]", .then = Then::Close}},
      {"a line without end", {.bytes = "HTTP/1.1 200 OK\r\nX-Endless: ", .then = Then::Endless}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawHttpPeer peer;
    peer.setReply("/poll_all", c.reply);

    auto reply = STTClient({.Host = peer.url(), .Username = "u"}, kLimits).pollJobs();

    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error().kind, STTErrorKind::Failed);
    EXPECT_EQ(reply.error().text, "Post \"" + peer.url() + "/poll_all\": reply header larger than 102400 bytes");
    ASSERT_TRUE(peer.waitForExchanges(1, 10s));
    EXPECT_LT(peer.exchanges()[0].sent, RawHttpPeer::kEndlessCap);
  }
}

}  // namespace
}  // namespace agent
