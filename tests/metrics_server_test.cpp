/*
 * Drives the metrics HTTP server over real loopback sockets to check its routing, its limits on
 * request size, time and connections, and its shutdown, and checks the messages for addresses that
 * cannot be bound. The fixture binds port 0, hands the listener to the server and supplies
 * callbacks that read the fixture's own state, so a test changes that state and then looks at the
 * reply. Raw sockets serve where traffic must be malformed, partial or slow; their replies are
 * read to the end of the connection, so they depend on the server closing it.
 */
#include "internal/metrics/metrics_server.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/support/prometheus.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

/// A blocking client socket on 127.0.0.1:`port`; reads give up after 20 s so
/// that a server that never answers fails the test instead of hanging it.
sys::UniqueFd connectTo(int port, std::optional<int> receiveBuffer = std::nullopt) {
  sys::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fd;
  // Set before connect(), because TCP settles its window scaling in the handshake; a size given
  // later could not take full effect.
  if (receiveBuffer) ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &*receiveBuffer, sizeof *receiveBuffer);
  timeval limit{20, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return {};
  return fd;
}

// Loops because send() may take just part of the bytes. MSG_NOSIGNAL turns a write to a closed
// connection into an error return; without it SIGPIPE would end the whole test program. On false,
// some bytes may already have gone out.
bool sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

/// How a connection ended from the client's side.
struct Received {
  std::string bytes;
  bool reset = false;     // ECONNRESET rather than an orderly end
  bool timedOut = false;  // the 20 s read limit ran out
};

// Collects bytes until the server ends the connection or a read fails. The read limit applies to
// each recv() and not to the whole reply, so a slow but steady reply does not set timedOut. After
// an orderly end both flags are false, and what arrived before a reset or time-out is kept.
Received readToEnd(int fd) {
  Received r;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      r.bytes.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) r.timedOut = true;
    if (n < 0 && errno == ECONNRESET) r.reset = true;
    return r;
  }
}

// Makes one request on a connection of its own and returns head and body together. The flags of
// readToEnd() are dropped, so a time-out shows up as a short or empty reply. The text for a failed
// connection matches no expected status line.
std::string exchange(int port, std::string_view request) {
  auto fd = connectTo(port);
  if (!fd || !sendAll(fd.get(), request)) return "<no connection>";
  return readToEnd(fd.get()).bytes;
}

std::string statusLine(const std::string& reply) { return reply.substr(0, reply.find("\r\n")); }

// For "HTTP/1.1 200 OK\r\n\r\nhi" this returns "hi". A complete head without a body gives "",
// while a reply with no empty line gives the marker, so the two are told apart.
std::string bodyOf(const std::string& reply) {
  const auto end = reply.find("\r\n\r\n");
  return end == std::string::npos ? "<no head>" : reply.substr(end + 4);
}

// Owns the state that the server's callbacks read. `server` is declared after `m`, `body`, `mutex`
// and `health`, so it is destroyed before them; in another order a callback could run on members
// that are already gone.
class MetricsServerTest : public ::testing::Test {
 protected:
  // Port 0 lets the system pick a free port, which is then read back from the server. A failed
  // ASSERT returns from start() alone, so the test that called it still goes on.
  void start(metrics::ServerLimits limits = {}) {
    auto listener = metrics::bindListener("127.0.0.1:0");
    ASSERT_TRUE(listener) << listener.error().text;
    auto started =
        metrics::MetricsServer::start(std::move(*listener),
                                      {.metrics = [this] { return body ? body() : metrics::renderMetrics(m); },
                                       .health =
                                           [this] {
                                             // The server calls this from its own thread while
                                             // setHealth() may be writing, so the value is copied
                                             // out under the lock.
                                             std::lock_guard lock(mutex);
                                             return health;
                                           },
                                       .live =
                                           [] {
                                             // Fixed and unhealthy, unlike the initial `health`,
                                             // so a reply shows which callback a path reached:
                                             // /livez gives 503 with this text, while /healthz and
                                             // /readyz give 200.
                                             return metrics::Health{false, "no cycle started for 20 s"};
                                           }},
                                      limits);
    ASSERT_TRUE(started) << started.error().text;
    server = std::move(*started);
    port = server->port();
    ASSERT_GT(port, 0);
  }

  void setHealth(metrics::Health h) {
    std::lock_guard lock(mutex);
    health = std::move(h);
  }

  std::string scrape() { return exchange(port, "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n"); }

  metrics::AgentMetrics m{"1.2.3"};
  /// Replaces the rendered metrics when set before start().
  std::function<std::string()> body;
  std::mutex mutex;
  metrics::Health health{true, "ok: all good"};
  std::unique_ptr<metrics::MetricsServer> server;
  int port = 0;
};

TEST_F(MetricsServerTest, ServesTheMetricsAsExpositionText) {
  m.cycles.add(5);
  start();
  httplib::Client client("127.0.0.1", port);
  auto reply = client.Get("/metrics");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->get_header_value("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_EQ(reply->get_header_value("Connection"), "close");
  EXPECT_EQ(reply->body, metrics::renderMetrics(m));
  EXPECT_NE(reply->body.find("\ntranscription_agent_cycles_total 5\n"), std::string::npos);
}

TEST_F(MetricsServerTest, HealthzAnswersWhatThePredicateSays) {
  start();
  httplib::Client client("127.0.0.1", port);
  struct Case {
    metrics::Health health;
    int status;
  } cases[] = {
      {{true, "ok: broker connected, last successful poll 2 s ago"}, 200},
      {{false, "broker not connected; no successful poll for 42 s"}, 503},
      {{true, "ok again"}, 200},
  };
  // One server answers all three in turn, so the return from 503 to 200 shows that no earlier
  // answer is kept.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.health.text);
    setHealth(c.health);
    auto reply = client.Get("/healthz");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status);
    EXPECT_EQ(reply->body, c.health.text + "\n");
    EXPECT_EQ(reply->get_header_value("Content-Type"), "text/plain; charset=utf-8");
  }
}

TEST_F(MetricsServerTest, RoutesByPathThenMethod) {
  start();
  // A malformed request line gives 400, an unknown path 404, and a known path with a method other
  // than GET or HEAD 405. Paths match whole, so /metricsx and /livez/ are unknown, but a query
  // string is ignored. Methods are case-sensitive, hence 405 for "get". Lines may end in a bare
  // newline, and an HTTP/1.0 request still gets an HTTP/1.1 status line.
  struct Case {
    const char* request;
    const char* status;
    const char* body;  // nullptr: not checked
  } cases[] = {
      {"GET /nope HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found", "not found\n"},
      {"GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found", "not found\n"},
      {"GET /metricsx HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found", "not found\n"},
      {"POST /metrics HTTP/1.1\r\nContent-Length: 0\r\n\r\n", "HTTP/1.1 405 Method Not Allowed",
       "method not allowed\n"},
      {"DELETE /healthz HTTP/1.1\r\n\r\n", "HTTP/1.1 405 Method Not Allowed", "method not allowed\n"},
      {"get /metrics HTTP/1.1\r\n\r\n", "HTTP/1.1 405 Method Not Allowed", "method not allowed\n"},
      {"GET /healthz HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK", "ok: all good\n"},
      {"GET /healthz?verbose=1 HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK", "ok: all good\n"},
      {"HEAD /healthz HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK", ""},
      {"GET /readyz HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK", "ok: all good\n"},
      {"GET /livez HTTP/1.1\r\n\r\n", "HTTP/1.1 503 Service Unavailable", "no cycle started for 20 s\n"},
      {"HEAD /livez HTTP/1.1\r\n\r\n", "HTTP/1.1 503 Service Unavailable", ""},
      {"POST /livez HTTP/1.1\r\nContent-Length: 0\r\n\r\n", "HTTP/1.1 405 Method Not Allowed", "method not allowed\n"},
      {"GET /livez/ HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found", "not found\n"},
      {"GET /readyz/x HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found", "not found\n"},
      {"GET /metrics HTTP/1.0\n\n", "HTTP/1.1 200 OK", nullptr},
      {"GET /metrics HTTP/1.1\r\nHost: a\r\nAccept: text/plain\r\nUser-Agent: x\r\n\r\n", "HTTP/1.1 200 OK", nullptr},
      {"GET /metrics\r\n\r\n", "HTTP/1.1 400 Bad Request", "bad request\n"},
      {"GET /metrics HTTP/2.0\r\n\r\n", "HTTP/1.1 400 Bad Request", "bad request\n"},
      {"GET  /metrics HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request", "bad request\n"},
      {"\r\n\r\n", "HTTP/1.1 400 Bad Request", "bad request\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    const std::string reply = exchange(port, c.request);
    EXPECT_EQ(statusLine(reply), c.status);
    if (c.body) {
      EXPECT_EQ(bodyOf(reply), c.body);
    }
    EXPECT_NE(reply.find("\r\nConnection: close\r\n"), std::string::npos) << reply;
    if (std::string_view(c.status).find("405") != std::string_view::npos) {
      EXPECT_NE(reply.find("\r\nAllow: GET, HEAD\r\n"), std::string::npos) << reply;
    }
  }
}

TEST_F(MetricsServerTest, HeadOfMetricsHasTheLengthButNoBody) {
  start();
  const std::string full = scrape();
  const std::string head = exchange(port, "HEAD /metrics HTTP/1.1\r\n\r\n");
  EXPECT_EQ(statusLine(head), "HTTP/1.1 200 OK");
  EXPECT_EQ(bodyOf(head), "");
  EXPECT_NE(head.find(fmt::format("\r\nContent-Length: {}\r\n", bodyOf(full).size())), std::string::npos) << head;
}

TEST_F(MetricsServerTest, RequestHeadIsBoundedInSize) {
  start({.maxRequestBytes = 1024});
  const std::string line = "GET /metrics HTTP/1.1\r\n";
  // The request line takes 23 bytes, "X: " 3 and the closing line ends 4, so 1024 leaves 994
  // letters of filler. A `size` below 30 would wrap round, as the type is unsigned.
  const auto requestOfSize = [&](std::size_t size) {
    // Filler header up to `size` bytes including the closing empty line.
    return line + "X: " + std::string(size - line.size() - 3 - 4, 'a') + "\r\n\r\n";
  };
  struct Case {
    const char* name;
    std::string request;
    const char* status;
  } cases[] = {
      {"exactly the limit", requestOfSize(1024), "HTTP/1.1 200 OK"},
      {"one byte over", requestOfSize(1025), "HTTP/1.1 431 Request Header Fields Too Large"},
      {"endless header", line + "X: " + std::string(64 * 1024, 'a'), "HTTP/1.1 431 Request Header Fields Too Large"},
  };
  // The limit includes the closing empty line: 1024 bytes in all pass and 1025 do not. The endless
  // header has no such line, so the server has to refuse it by size before the head is complete.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fd = connectTo(port);
    ASSERT_TRUE(fd);
    // The server may stop reading and answer before all of it is sent.
    (void)sendAll(fd.get(), c.request);
    const auto got = readToEnd(fd.get());
    EXPECT_FALSE(got.timedOut);
    EXPECT_EQ(statusLine(got.bytes), c.status);
  }
  // And it still serves.
  EXPECT_EQ(statusLine(scrape()), "HTTP/1.1 200 OK");
}

TEST_F(MetricsServerTest, SilentClientDoesNotDelayAnotherScrapeAndIsDroppedAtItsTimeout) {
  start({.connectionTimeout = 2s});
  auto silent = connectTo(port);
  ASSERT_TRUE(silent);
  const auto connected = Clock::now();
  std::this_thread::sleep_for(100ms);  // the server has accepted it by now

  const auto before = Clock::now();
  EXPECT_EQ(statusLine(scrape()), "HTTP/1.1 200 OK");
  // Waiting until the silent client is dropped would take about 1.9 s from `before`, so 1 s
  // separates the two behaviours.
  EXPECT_LT(Clock::now() - before, 1s);

  const auto got = readToEnd(silent.get());
  const auto closedAfter = Clock::now() - connected;
  EXPECT_FALSE(got.timedOut);
  EXPECT_EQ(got.bytes, "");
  // The clock starts after connect() returns, when the server may already be counting, so 100 ms
  // of slack is allowed below the 2 s.
  EXPECT_GE(closedAfter, 1900ms);
  EXPECT_LT(closedAfter, 8s);
}

/// Whether the server still holds `fd`'s connection: nothing to read, no end.
bool stillOpen(int fd) {
  char c;
  // MSG_PEEK leaves a waiting byte for a later read, and MSG_DONTWAIT makes a quiet connection
  // report EAGAIN at once. An orderly end returns 0, a reset another error and waiting data 1;
  // none of these counts as open.
  const ssize_t n = ::recv(fd, &c, 1, MSG_DONTWAIT | MSG_PEEK);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

constexpr std::string_view kLivez = "GET /livez HTTP/1.1\r\nHost: x\r\n\r\n";
constexpr std::string_view kLivezAnswer = "HTTP/1.1 503 Service Unavailable";

TEST_F(MetricsServerTest, IdleAndStalledClientsDoNotDelayAnotherAnswer) {
  constexpr auto kIdleTimeout = 20s;
  start({.connectionTimeout = kIdleTimeout});
  // Each connect returns once the connection is queued for the server, which
  // takes them in order: the last one, the probe, comes after all of these.
  std::vector<sys::UniqueFd> idle;
  const auto firstConnected = Clock::now();
  for (int i = 0; i < 100; ++i) {
    idle.push_back(connectTo(port));
    ASSERT_TRUE(idle.back()) << i;
  }
  for (int i = 0; i < 10; ++i) {
    idle.push_back(connectTo(port));
    ASSERT_TRUE(idle.back()) << i;
    // The header line is left unfinished, so the server holds bytes that it can neither answer nor
    // refuse yet. start() was given no maxConnections, so the default must have room for these 110
    // connections and the probe.
    ASSERT_TRUE(sendAll(idle.back().get(), "GET /livez HTTP/1.1\r\nHost:"));
  }

  const std::string reply = exchange(port, kLivez);
  const auto answered = Clock::now() - firstConnected;
  EXPECT_EQ(statusLine(reply), kLivezAnswer);
  EXPECT_EQ(bodyOf(reply), "no cycle started for 20 s\n");
  // The answer came while every idle client still held its connection: it
  // did not wait for any of them to be dropped at its time-out.
  for (std::size_t i = 0; i < idle.size(); ++i) EXPECT_TRUE(stillOpen(idle[i].get())) << i;
  EXPECT_LT(answered, kIdleTimeout);
}

// Four held connections fill the bound. Probe 0 pushes out held[0], which leaves held 1 to 3 and
// probe 0; probe 1 then pushes out held[1], and probe 2 held[2]. After the rounds held[3] stands
// beside three answered probes, and the last exchange pushes it out.
TEST_F(MetricsServerTest, AtTheBoundTheOldestIdleConnectionMakesRoom) {
  // The 30 s time-out lies beyond the 20 s read limit, so a held client that ends without timedOut
  // was dropped to make room and not for its age.
  start({.connectionTimeout = 30s, .maxConnections = 4});
  sys::UniqueFd held[4] = {connectTo(port), connectTo(port), connectTo(port), connectTo(port)};
  for (const auto& fd : held) ASSERT_TRUE(fd);
  // A stalled request counts as idle too.
  ASSERT_TRUE(sendAll(held[2].get(), "GET /metrics HTTP/1.1\r\n"));
  // Each probe is answered, and then kept open, so that it too takes a place
  // (the server waits for its end) and the bound is full at the next one.
  std::vector<sys::UniqueFd> probes;
  for (std::size_t round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    probes.push_back(connectTo(port));
    ASSERT_TRUE(probes.back());
    ASSERT_TRUE(sendAll(probes.back().get(), kLivez));
    const auto got = readToEnd(probes.back().get());
    EXPECT_FALSE(got.timedOut);
    EXPECT_EQ(statusLine(got.bytes), kLivezAnswer);
    const auto dropped = readToEnd(held[round].get());
    EXPECT_FALSE(dropped.timedOut);
    EXPECT_EQ(dropped.bytes, "");
    for (std::size_t later = round + 1; later < 4; ++later) EXPECT_TRUE(stillOpen(held[later].get())) << later;
  }
  // The last idle one goes before any of the probes, though they were
  // answered already and are only waiting for their clients' end.
  EXPECT_EQ(statusLine(exchange(port, kLivez)), kLivezAnswer);
  EXPECT_FALSE(readToEnd(held[3].get()).timedOut);
}

TEST_F(MetricsServerTest, TricklingHeaderIsCutOffAtTheTimeout) {
  start({.connectionTimeout = 1s});
  auto fd = connectTo(port);
  ASSERT_TRUE(fd);
  const auto begin = Clock::now();
  ASSERT_TRUE(sendAll(fd.get(), "GET /metrics HTTP/1.1\r\n"));
  bool cut = false;
  // One header byte every 50 ms would keep a server that resets its timer on
  // each byte busy for ever.
  while (Clock::now() - begin < 10s) {
    if (!sendAll(fd.get(), "a")) {
      cut = true;
      break;
    }
    char c;
    // The cut may show up here, as an end or a reset, or as a failed send on a later round; either
    // will do.
    const ssize_t n = ::recv(fd.get(), &c, 1, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
      cut = true;
      break;
    }
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(cut);
  EXPECT_LT(Clock::now() - begin, 5s);
  EXPECT_EQ(statusLine(scrape()), "HTTP/1.1 200 OK");
}

TEST_F(MetricsServerTest, ClientThatReadsNothingIsResetAndOthersAreServed) {
  // More than the sockets of both sides can buffer, so the server's writes
  // to a client that does not read really stall.
  const std::string big(16 << 20, 'x');
  body = [&] { return big; };
  start({.connectionTimeout = 5s});
  auto lazy = connectTo(port, 64 * 1024);
  ASSERT_TRUE(lazy);
  const auto connected = Clock::now();
  ASSERT_TRUE(sendAll(lazy.get(), "GET /metrics HTTP/1.1\r\n\r\n"));
  std::this_thread::sleep_for(200ms);

  // A server stuck writing to the lazy client would answer only once that
  // client's 5 s have run out.
  const auto before = Clock::now();
  EXPECT_EQ(statusLine(exchange(port, "GET /healthz HTTP/1.1\r\n\r\n")), "HTTP/1.1 200 OK");
  EXPECT_LT(Clock::now() - before, 3s);

  // Reading sooner would empty the buffers and let the stalled reply move on, so the client stays
  // idle until its 5 s are over.
  std::this_thread::sleep_until(connected + 6s);  // past the lazy client's time-out
  const auto got = readToEnd(lazy.get());
  // The reset tells the client that its reply was cut short.
  EXPECT_TRUE(got.reset);
  EXPECT_LT(got.bytes.size(), big.size());
}

TEST_F(MetricsServerTest, StopsPromptlyWhileClientsAreConnected) {
  start({.connectionTimeout = 30s});
  auto silent = connectTo(port);
  auto halfway = connectTo(port);
  ASSERT_TRUE(silent && halfway);
  ASSERT_TRUE(sendAll(halfway.get(), "GET /metrics HTTP/1.1\r\nHost:"));
  std::this_thread::sleep_for(100ms);

  const auto before = Clock::now();
  server.reset();
  // The clients' own time-out is 30 s, so destroying the server has to end their connections
  // itself instead of waiting for them to expire.
  EXPECT_LT(Clock::now() - before, 1s);
  for (int fd : {silent.get(), halfway.get()}) {
    const auto got = readToEnd(fd);
    EXPECT_FALSE(got.timedOut);
    EXPECT_EQ(got.bytes, "");
  }
  EXPECT_FALSE(connectTo(port)) << "the listener is closed";
}

TEST(MetricsListener, BindFailuresNameTheAddressAndTheReason) {
  auto taken = metrics::bindListener("127.0.0.1:0");
  ASSERT_TRUE(taken) << taken.error().text;
  // `taken` lives to the end of the test, so its port is still bound when the first case asks for
  // it.
  const int takenPort = metrics::boundPort(taken->get());
  const std::string inUse = fmt::format("127.0.0.1:{}", takenPort);
  const std::string shape = "expected host:port, or [host]:port for an IPv6 address";
  struct Case {
    std::string address;
    std::string text;
  } cases[] = {
      {inUse, fmt::format("listen on {}: address already in use", inUse)},
      // An address of no local interface (TEST-NET-1); binding sends nothing.
      {"192.0.2.1:9464", "listen on 192.0.2.1:9464: cannot assign requested address"},
      {"localhost", "listen on localhost: " + shape},
      {"127.0.0.1", "listen on 127.0.0.1: " + shape},
      {"127.0.0.1:", "listen on 127.0.0.1:: " + shape},
      {"127.0.0.1:65536", "listen on 127.0.0.1:65536: port 65536 is out of range (0 to 65535)"},
      {"127.0.0.1:99999", "listen on 127.0.0.1:99999: port 99999 is out of range (0 to 65535)"},
      {"[::1]:123456789012", "listen on [::1]:123456789012: port 123456789012 is out of range (0 to 65535)"},
      {"127.0.0.1:+80", "listen on 127.0.0.1:+80: " + shape},
      {"127.0.0.1:http", "listen on 127.0.0.1:http: " + shape},
      {"::1:9464", "listen on ::1:9464: " + shape},
      {"[::1:9464", "listen on [::1:9464: " + shape},
      {"[]:9464", "listen on []:9464: " + shape},
      {"[::1]9464", "listen on [::1]9464: " + shape},
      {"", "listen on : " + shape},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    auto got = metrics::bindListener(c.address);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text, c.text);
  }
}

TEST(MetricsListener, AcceptsAHostName) {
  for (const char* address : {"localhost:0", "127.0.0.1:0"}) {
    SCOPED_TRACE(address);
    auto got = metrics::bindListener(address);
    ASSERT_TRUE(got) << got.error().text;
    EXPECT_GT(metrics::boundPort(got->get()), 0);
  }
}

TEST_F(MetricsServerTest, PrometheusScrapesTheCounters) {
  m.cycles.add(42);
  start();
  support::PrometheusServer prometheus(fmt::format("127.0.0.1:{}", port));
  EXPECT_TRUE(prometheus.waitForValue("transcription_agent_cycles_total", "42", 90s)) << prometheus.log();
  // The wait above has already seen a scraped value, so these queries run against stored samples
  // and need no wait of their own.
  EXPECT_EQ(prometheus.queryValue("up{job=\"agent\"}"), "1");
  EXPECT_EQ(prometheus.queryValue("transcription_agent_build_info{version=\"1.2.3\"}"), "1");
  EXPECT_EQ(prometheus.queryValue("transcription_agent_polls_total{outcome=\"undecodable\"}"), "0");
  // It reads the live value at each scrape.
  m.cycles.add();
  EXPECT_TRUE(prometheus.waitForValue("transcription_agent_cycles_total", "43", 30s)) << prometheus.log();
}

}  // namespace
