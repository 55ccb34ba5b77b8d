// The binary's metrics and health endpoints, as a scraper and a load
// balancer meet them, and the service manager's notify messages.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "cmd/agent/core_rpc.h"
#include "internal/metrics/metrics_server.h"
#include "internal/sys/unique_fd.h"
#include "tests/support/agent_log.h"
#include "tests/support/agent_rig.h"
#include "tests/support/core_texts.h"
#include "tests/support/nats_server.h"
#include "tests/support/prometheus.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using agent::kHandOverSubject;
using agent::kTaskSubject;

/// Starts the rig's agent with metrics served on a free port; returns the port.
int startWithMetrics(support::AgentRig& rig) {
  const int port = support::freePort();
  rig.dir.write("metrics.yml", rig.config() + fmt::format("metrics:\n  listen: 127.0.0.1:{}\n", port));
  rig.start({}, {"metrics.yml"});
  return port;
}

/// GET `path` from the agent's metrics port: status and body; status -1 when
/// no answer came.
std::pair<int, std::string> get(int port, const std::string& path) {
  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(5s);
  client.set_read_timeout(5s);
  auto res = client.Get(path);
  if (!res) return {-1, ""};
  return {res->status, res->body};
}

/// Asks `path` every 200 ms until it answers `status`; false after `timeout`.
bool waitForStatus(int port, const std::string& path, int status, std::chrono::seconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (get(port, path).first == status) return true;
    std::this_thread::sleep_for(200ms);
  }
  return false;
}

/// The value of the sample line that starts with `series ` in `exposition`.
std::string sample(const std::string& exposition, const std::string& series) {
  const std::string start = series + " ";
  for (std::size_t at = 0; at < exposition.size();) {
    const std::size_t end = exposition.find('\n', at);
    const std::string line = exposition.substr(at, end - at);
    if (line.starts_with(start)) return line.substr(start.size());
    at = end == std::string::npos ? exposition.size() : end + 1;
  }
  return "(absent)";
}

TEST(AgentMetrics, ScriptedRunIsCountedAndPassesPromtool) {
  support::AgentRig rig;
  const std::string audioBytes(1234, 'a');
  const std::string audio = rig.dir.write("7.mp3", audioBytes).string();
  // A refused poll; an empty one and the task's upload; the job done and
  // handed over; then nothing left.
  rig.stt.queueReply("/poll_all", {.status = 503, .body = "busy"});
  rig.stt.queueReply("/poll_all", {.status = 200, .body = "[]"});
  rig.stt.queueReply("/poll_all", {.status = 200,
                                   .body = R"([{"id":"job-1","status":3,"external_id":"7","transcription":"t"},)"
                                           R"({"id":"job-0","status":4,"external_id":"6"}])"});
  rig.stt.setReply("/poll_all", 200, R"([{"id":"job-0","status":4,"external_id":"6"}])");
  rig.stt.setReply("/transcribe", 200, "job-1");
  rig.stt.setReply("/remove", 200, "");
  rig.core.queueReply(kTaskSubject, support::taskReply(7, audio));
  rig.core.setReply(kTaskSubject, "[-8,null]");
  rig.core.setReply(kHandOverSubject, "[1,null]");

  const int port = startWithMetrics(rig);
  ASSERT_TRUE(rig.core.waitForRequests(kTaskSubject, 2, 40s));
  ASSERT_TRUE(rig.stt.waitForRequests("/poll_all", 4, 20s));
  // The fourth cycle has polled; wait for its end (the next "Checking results"
  // would be the fifth) by asking until its count shows.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  std::string text;
  while (std::chrono::steady_clock::now() < deadline) {
    text = get(port, "/metrics").second;
    if (sample(text, "transcription_agent_cycles_total") == "4") break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(sample(text, "transcription_agent_cycles_total"), "4") << text;

  const std::vector<std::pair<std::string, std::string>> want = {
      {R"(transcription_agent_polls_total{outcome="ok"})", "3"},
      {R"(transcription_agent_polls_total{outcome="refused"})", "1"},
      {R"(transcription_agent_polls_total{outcome="failed"})", "0"},
      {R"(transcription_agent_polls_total{outcome="undecodable"})", "0"},
      {R"(transcription_agent_handovers_total{outcome="ok"})", "1"},
      {R"(transcription_agent_handovers_total{outcome="failed"})", "0"},
      {R"(transcription_agent_removals_total{outcome="ok"})", "1"},
      {R"(transcription_agent_removals_total{outcome="failed"})", "0"},
      {R"(transcription_agent_task_requests_total{outcome="task"})", "1"},
      // A failed job is not unfinished: cycles 3 and 4 both ask for a task.
      {R"(transcription_agent_task_requests_total{outcome="none_left"})", "2"},
      {R"(transcription_agent_task_requests_total{outcome="refused"})", "0"},
      {R"(transcription_agent_uploads_total{outcome="ok"})", "1"},
      {R"(transcription_agent_uploads_total{outcome="failed"})", "0"},
      {R"(transcription_agent_uploads_total{outcome="given_up"})", "0"},
      {"transcription_agent_upload_bytes_total", "1234"},
      {"transcription_agent_broker_connected", "1"},
      {R"(transcription_agent_jobs{status="failed"})", "1"},
      {R"(transcription_agent_jobs{status="done"})", "0"},
      {R"(transcription_agent_jobs{status="waiting"})", "0"},
      {"transcription_agent_cycle_duration_seconds_count", "4"},
      {"transcription_agent_upload_duration_seconds_count", "1"},
      {"transcription_agent_oldest_unfinished_job_seconds", "0"},
  };
  for (const auto& [series, value] : want) EXPECT_EQ(sample(text, series), value) << series;
  EXPECT_NE(text.find("transcription_agent_build_info{version=\"0."), std::string::npos);
  const double last = std::stod(sample(text, "transcription_agent_last_successful_poll_timestamp_seconds"));
  const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_LT(now - last, 30);
  EXPECT_GE(now - last, 0);

  EXPECT_NE(sample(text, "process_open_fds"), "(absent)");
  const support::PromtoolVerdict verdict = support::checkWithPromtool(text);
  EXPECT_EQ(verdict.status, 0) << verdict.output;
  EXPECT_EQ(get(port, "/healthz").first, 200);
  EXPECT_EQ(get(port, "/readyz").first, 200);
  EXPECT_EQ(get(port, "/livez").first, 200);
  ASSERT_EQ(rig.stop(), 0);
}

TEST(AgentMetrics, APrometheusServerScrapesTheAgent) {
  support::AgentRig rig;
  rig.stt.setReply("/poll_all", 200, R"([{"id":"j","status":1},{"id":"k","status":2}])");
  const int port = startWithMetrics(rig);
  support::PrometheusServer prometheus(fmt::format("127.0.0.1:{}", port));
  EXPECT_TRUE(prometheus.waitForValue(R"(transcription_agent_jobs{status="waiting"})", "1", 60s)) << prometheus.log();
  EXPECT_TRUE(prometheus.waitForValue("transcription_agent_broker_connected", "1", 60s)) << prometheus.log();
  // The process's own families, read from /proc at each scrape.
  EXPECT_TRUE(prometheus.waitForValue(R"(count({__name__=~"process_.+"}))", "6", 60s)) << prometheus.log();
  for (const char* expr : {"count(process_open_fds > 0)", "count(process_max_fds >= process_open_fds)",
                           "count(process_resident_memory_bytes > 0)", "count(process_start_time_seconds > 0)"}) {
    EXPECT_TRUE(prometheus.waitForValue(expr, "1", 60s)) << expr << "\n" << prometheus.log();
  }
  EXPECT_TRUE(
      prometheus.waitForValue(R"(count(transcription_agent_build_info{version!="",revision!=""} == 1))", "1", 60s))
      << prometheus.log();
  ASSERT_EQ(rig.stop(), 0);
}

TEST(AgentMetrics, HealthFollowsTheBrokerAndASilentScraperDelaysNoCycle) {
  support::AgentRig rig;
  rig.stt.setReply("/poll_all", 200, R"([{"id":"j","status":2}])");
  const int port = startWithMetrics(rig);
  ASSERT_TRUE(waitForStatus(port, "/healthz", 200, 20s)) << get(port, "/healthz").second;

  // A scraper that connects and says nothing: the cycles go on at their pace.
  sys::UniqueFd silent(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(silent.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const std::size_t polls = rig.stt.requestsTo("/poll_all").size();
  const auto before = std::chrono::steady_clock::now();
  ASSERT_TRUE(rig.stt.waitForRequests("/poll_all", polls + 2, 20s));
  // Two periods of 5 s, give or take the first's phase.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 12s);
  EXPECT_EQ(get(port, "/healthz").first, 200);
  (void)silent.close();

  rig.broker.stop();
  ASSERT_TRUE(waitForStatus(port, "/healthz", 503, 30s));
  EXPECT_NE(get(port, "/healthz").second.find("broker not connected"), std::string::npos)
      << get(port, "/healthz").second;
  rig.broker.start();
  ASSERT_TRUE(waitForStatus(port, "/healthz", 200, 60s)) << get(port, "/healthz").second;
  ASSERT_EQ(rig.stop(), 0);
}

TEST(AgentMetrics, ALongUploadKeepsTheAgentReadyAndAlive) {
  support::AgentRig rig;
  const std::string audio = rig.dir.write("7.mp3", std::string(4096, 'a')).string();
  rig.stt.setReply("/poll_all", 200, "[]");
  rig.stt.setReply("/transcribe", 200, "job-1");
  // The upload gets no answer until released: a large file over a slow link.
  rig.stt.stall("/transcribe");
  rig.core.queueReply(kTaskSubject, support::taskReply(7, audio));
  rig.core.setReply(kTaskSubject, "[-8,null]");
  const int port = startWithMetrics(rig);
  ASSERT_TRUE(rig.stt.waitForRequests("/transcribe", 1, 40s));

  // Past the window of three poll periods the cycle is still inside its
  // upload; its poll succeeded, so the agent stays ready all along.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  std::pair<int, std::string> ready;
  while (std::chrono::steady_clock::now() < deadline) {
    ready = get(port, "/readyz");
    ASSERT_EQ(ready.first, 200) << ready.second;
    if (ready.second.find("that began with a successful poll") != std::string::npos) break;
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_TRUE(ready.second.starts_with("ok: broker connected, in a cycle for ")) << ready.second;
  EXPECT_EQ(get(port, "/healthz"), ready);
  const auto live = get(port, "/livez");
  EXPECT_EQ(live.first, 200);
  EXPECT_TRUE(live.second.starts_with("ok: in a cycle for ")) << live.second;
  EXPECT_EQ(rig.stt.requestsTo("/poll_all").size(), 1u);

  rig.stt.release();
  ASSERT_TRUE(rig.stt.waitForRequests("/poll_all", 2, 20s));
  ASSERT_TRUE(waitForStatus(port, "/readyz", 200, 20s));
  ASSERT_EQ(rig.stop(), 0);
}

TEST(AgentMetrics, AnAddressThatCannotBeBoundEndsTheAgentBeforeTheBroker) {
  support::AgentRig rig;
  auto taken = metrics::bindListener("127.0.0.1:0");
  ASSERT_TRUE(taken.has_value());
  const std::string listen = fmt::format("127.0.0.1:{}", metrics::boundPort(taken->get()));
  rig.dir.write("metrics.yml", rig.config() + "metrics:\n  listen: " + listen + "\n");
  auto& agent = rig.start({}, {"metrics.yml"});
  ASSERT_EQ(agent.waitExit(10s), 0);
  const auto log = agent.log();
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[2].msg, "Configuration loaded");
  EXPECT_EQ(log[3].level, "ERROR");
  EXPECT_EQ(log[3].msg, fmt::format("listen on {}: address already in use", listen));
}

/// A datagram socket standing in for the service manager's notify socket.
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& path) : path_(path) {
    fd_ = sys::UniqueFd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("bind");
  }

  /// The next message, or "" after `timeout`.
  std::string next(std::chrono::milliseconds timeout) {
    pollfd p{fd_.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return "";
    char buf[4096];
    const ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "";
  }

 private:
  std::string path_;
  sys::UniqueFd fd_;
};

TEST(AgentNotify, SendsReadyStatusWatchdogAndStoppingInOrder) {
  support::TempDir sockDir;
  NotifySocket manager((sockDir.path() / "notify").string());
  // Inherited by the agent; unset again once the rig and its threads are gone.
  ::setenv("NOTIFY_SOCKET", (sockDir.path() / "notify").c_str(), 1);
  ::setenv("WATCHDOG_USEC", "60000000", 1);
  std::vector<std::string> messages;
  {
    support::AgentRig rig;
    rig.stt.setReply("/poll_all", 200, "[]");
    rig.core.setReply(kTaskSubject, "[-8,null]");
    rig.start();
    for (std::string m; messages.size() < 4 && !(m = manager.next(20s)).empty();) messages.push_back(m);
    ASSERT_EQ(rig.stop(), 0);
    for (std::string m; !(m = manager.next(2s)).empty();) messages.push_back(m);
  }
  ::unsetenv("NOTIFY_SOCKET");
  ::unsetenv("WATCHDOG_USEC");
  ASSERT_GE(messages.size(), 5u) << ::testing::PrintToString(messages);
  EXPECT_EQ(messages[0], "READY=1");
  EXPECT_EQ(messages[1], "STATUS=Connecting to NATS");
  EXPECT_TRUE(messages[2].starts_with("STATUS=last poll ")) << messages[2];
  EXPECT_TRUE(messages[2].ends_with(" ok; 0 handed over, 0 uploaded since start")) << messages[2];
  EXPECT_EQ(messages[3], "WATCHDOG=1");
  EXPECT_EQ(messages.back(), "STOPPING=1");
}

// Ready does not wait for the broker: a start (a package upgrade's restart
// among them) returns while the broker is down, and the status says what the
// agent waits for.
TEST(AgentNotify, ReadyWithTheBrokerDownThenConnecting) {
  support::TempDir sockDir;
  NotifySocket manager((sockDir.path() / "notify").string());
  ::setenv("NOTIFY_SOCKET", (sockDir.path() / "notify").c_str(), 1);
  std::vector<std::string> messages;
  {
    support::AgentRig rig;
    rig.broker.stop();
    support::AgentProcess& agent = rig.start();
    for (std::string m; messages.size() < 2 && !(m = manager.next(20s)).empty();) messages.push_back(m);
    // Still connecting: the broker has not answered once.
    EXPECT_EQ(support::findRecord(agent.log(), {.msg = "Connected to NATS"}), agent.log().size());
    ASSERT_EQ(rig.stop(), 0);
    for (std::string m; !(m = manager.next(2s)).empty();) messages.push_back(m);
  }
  ::unsetenv("NOTIFY_SOCKET");
  const std::vector<std::string> expected = {"READY=1", "STATUS=Connecting to NATS", "STOPPING=1"};
  EXPECT_EQ(messages, expected);
}

}  // namespace
