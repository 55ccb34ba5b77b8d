#include "cmd/agent/stt_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/curl_global.h"
#include "tests/support/fake_stt.h"
#include "tests/support/nats_server.h"
#include "tests/support/temp_dir.h"

namespace agent {
namespace {

using namespace std::chrono_literals;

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
const SttLimits kLimits{};

/// A one-shot HTTP peer that keeps the request's head exactly as it arrived
/// (httplib's parser drops headers with empty values) and answers with
/// `reply`, sent verbatim.
class RawPeer {
 public:
  explicit RawPeer(std::string reply) : reply_(std::move(reply)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_, 1) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("raw peer: cannot listen");
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serveOne(); });
  }
  ~RawPeer() {
    ::shutdown(listener_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  /// The request line and header lines, without their CRLF; waits for the
  /// exchange to end.
  std::vector<std::string> requestLines() {
    if (thread_.joinable()) thread_.join();
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = head_.find("\r\n", start)) != std::string::npos && end != start; start = end + 2) {
      lines.push_back(head_.substr(start, end - start));
    }
    return lines;
  }

 private:
  void serveOne() {
    pollfd waiting{.fd = listener_, .events = POLLIN, .revents = 0};
    if (::poll(&waiting, 1, 10'000) != 1) return;
    int conn = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) return;
    char buffer[4096];
    while (head_.find("\r\n\r\n") == std::string::npos) {
      pollfd readable{.fd = conn, .events = POLLIN, .revents = 0};
      if (::poll(&readable, 1, 10'000) != 1) break;
      ssize_t got = ::read(conn, buffer, sizeof buffer);
      if (got <= 0) break;
      head_.append(buffer, static_cast<std::size_t>(got));
    }
    [[maybe_unused]] ssize_t sent = ::write(conn, reply_.data(), reply_.size());
    ::close(conn);
  }

  std::string reply_;
  int listener_ = -1;
  int port_ = 0;
  std::string head_;
  std::thread thread_;
};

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

    auto id = requestTranscription({.Host = stt.url(), .Username = "agent-01"}, kLimits, log.logger, file.string(), 42);

    ASSERT_TRUE(id.has_value()) << id.error().text;
    EXPECT_EQ(*id, "job-7");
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
    ASSERT_TRUE(requestTranscription({.Host = stt.url(), .Username = "u"}, kLimits, log.logger, file.string(), c.id));
    EXPECT_EQ(stt.requests().back().header("X-Id"), c.header);
  }
}

TEST(SttClientTest, EndpointPathIsAppendedToTheBaseUrlAsText) {
  support::FakeStt stt;
  support::TempDir dir;
  auto file = dir.write("a.mp3", "abc");
  CapturedLog log;
  config::STTServiceConfig cfg{.Host = stt.url() + "/", .Username = "u"};
  stt.setReply("//transcribe", 200, "job-1");

  ASSERT_TRUE(sendPollRequest(cfg, kLimits));
  ASSERT_TRUE(requestTranscription(cfg, kLimits, log.logger, file.string(), 1));
  ASSERT_TRUE(removeProcessedTranscriptions(cfg, kLimits, {"j-1"}));
  cfg.Host = stt.url() + "/stt/a/..";
  ASSERT_TRUE(sendPollRequest(cfg, kLimits));

  auto requests = stt.requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].target, "//poll_all");
  EXPECT_EQ(requests[1].target, "//transcribe");
  EXPECT_EQ(requests[2].target, "//remove");
  EXPECT_EQ(requests[3].target, "/stt/a/../poll_all");
}

TEST(SttClientTest, MissingFileFailsWithTheOpenErrorAndSendsNothing) {
  support::FakeStt stt;
  support::TempDir dir;
  std::string path = (dir.path() / "missing.mp3").string();
  CapturedLog log;

  auto id = requestTranscription({.Host = stt.url(), .Username = "u"}, kLimits, log.logger, path, 42);

  ASSERT_FALSE(id.has_value());
  EXPECT_EQ(id.error().text, "open " + path + ": no such file or directory");
  EXPECT_TRUE(log.lines.empty());
  EXPECT_TRUE(stt.requests().empty());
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

    auto id = requestTranscription({.Host = stt.url(), .Username = "u"}, kLimits, log.logger, file.string(), 1);

    EXPECT_FALSE(isOpenInProcess(file));
    if (c.id) {
      ASSERT_TRUE(id.has_value()) << id.error().text;
      EXPECT_EQ(*id, *c.id);
      EXPECT_TRUE(log.lines.empty());
      continue;
    }
    ASSERT_FALSE(id.has_value()) << *id;
    EXPECT_EQ(id.error().text, "Post \"" + stt.url() + "/transcribe\": status " + std::to_string(c.status));
    EXPECT_EQ(id.error().status, c.status);
    EXPECT_EQ(log.lines, std::vector<std::string>{logging::formatRecord(
                             kTime, logging::Level::Error, "Could not request transcription",
                             {{"code", static_cast<std::int64_t>(c.status)}, {"message", c.message}})});
  }
}

TEST(SttClientTest, RefusedConnectionIsAFailedExchange) {
  std::string base = refusedUrl();
  config::STTServiceConfig cfg{.Host = base, .Username = "u"};
  support::TempDir dir;
  auto file = dir.write("a.mp3", "abc");
  CapturedLog log;

  auto poll = sendPollRequest(cfg, kLimits);
  ASSERT_FALSE(poll.has_value());
  EXPECT_EQ(poll.error().kind, HttpErrorKind::ExchangeFailed);
  EXPECT_TRUE(poll.error().text.starts_with("Post \"" + base + "/poll_all\": ")) << poll.error().text;
  EXPECT_TRUE(poll.error().text.ends_with(": connection refused")) << poll.error().text;

  auto id = requestTranscription(cfg, kLimits, log.logger, file.string(), 1);
  ASSERT_FALSE(id.has_value());
  EXPECT_TRUE(id.error().text.starts_with("Post \"" + base + "/transcribe\": ")) << id.error().text;
  EXPECT_EQ(log.lines, std::vector<std::string>{errorLine("Could not request transcription")});
  EXPECT_FALSE(isOpenInProcess(file));

  auto removed = removeProcessedTranscriptions(cfg, kLimits, {"j-1"});
  ASSERT_FALSE(removed.has_value());
  EXPECT_TRUE(removed.error().text.starts_with("Post \"" + base + "/remove\": ")) << removed.error().text;
}

TEST(SttClientTest, RemoveSendsTheIdsInOrderWithTheirLength) {
  support::FakeStt stt;
  // The reply is not examined: an error status is no failure.
  stt.setReply("/remove", 500, "nope");

  auto removed = removeProcessedTranscriptions({.Host = stt.url(), .Username = "agent-01"}, kLimits, {"j-17", "j-18"});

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
  RawPeer peer("HTTP/1.1 200 OK\r\nContent-Length: 25\r\n\r\n[{\"id\":\"j-1\",\"status\":2}]");

  auto reply = sendPollRequest({.Host = peer.url(), .Username = ""}, kLimits);

  ASSERT_TRUE(reply.has_value()) << reply.error().text;
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, R"([{"id":"j-1","status":2}])");
  std::vector<std::string> lines = peer.requestLines();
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

TEST(SttClientTest, PollReturnsAnErrorStatusWithItsBody) {
  support::FakeStt stt;
  stt.setReply("/poll_all", 503, "busy");

  auto reply = sendPollRequest({.Host = stt.url(), .Username = "u"}, kLimits);

  ASSERT_TRUE(reply.has_value()) << reply.error().text;
  EXPECT_EQ(reply->status, 503);
  EXPECT_EQ(reply->body, "busy");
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
      {"does not parse", "http://[::1", R"(parse "http://[::1/transcribe": Bad IPv6 address)",
       errorLine(R"(Could not create transcription request: parse "http://[::1/transcribe": Bad IPv6 address)")},
      {"unsupported scheme", "ftp://x", R"(Post "ftp://x/transcribe": unsupported protocol scheme "ftp")",
       errorLine("Could not request transcription")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CapturedLog log;
    auto id = requestTranscription({.Host = c.host, .Username = "u"}, kLimits, log.logger, file.string(), 1);
    ASSERT_FALSE(id.has_value());
    EXPECT_EQ(id.error().text, c.text);
    EXPECT_EQ(log.lines, std::vector<std::string>{c.logged});
    EXPECT_FALSE(isOpenInProcess(file));
  }
}

TEST(SttClientTest, UnreadableFileAbortsTheUpload) {
  support::FakeStt stt;
  support::TempDir dir;
  // A directory opens for reading, but reading it fails.
  std::string path = dir.path().string();
  CapturedLog log;

  auto id = requestTranscription({.Host = stt.url(), .Username = "u"}, kLimits, log.logger, path, 1);

  ASSERT_FALSE(id.has_value());
  EXPECT_EQ(id.error().text, "Post \"" + stt.url() + "/transcribe\": read " + path + ": is a directory");
  EXPECT_EQ(log.lines, std::vector<std::string>{errorLine("Could not request transcription")});
  EXPECT_FALSE(isOpenInProcess(path));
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
  auto id = requestTranscription(cfg, {.timeouts = {.connect = 10s, .stalled = 1s}}, log.logger, file.string(), 1);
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

  auto id = requestTranscription(cfg, kLimits, log.logger, file.string(), 1);
  ASSERT_FALSE(id.has_value());
  EXPECT_TRUE(id.error().text.starts_with("Post \"" + stt.url() + "/transcribe\": ")) << id.error().text;
  EXPECT_EQ(log.lines, std::vector<std::string>{errorLine("Could not read response body")});

  auto poll = sendPollRequest(cfg, kLimits);
  ASSERT_FALSE(poll.has_value());
  EXPECT_EQ(poll.error().kind, HttpErrorKind::BodyBrokeOff);
  EXPECT_EQ(poll.error().status, 500);
}

}  // namespace
}  // namespace agent
