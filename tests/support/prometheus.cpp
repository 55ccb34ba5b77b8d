/*
 * Runs the real promtool and prometheus binaries as child processes. checkWithPromtool() is a
 * one-off: it writes the metrics to a file, waits for the tool and returns its exit code and
 * output. PrometheusServer keeps a server scraping one target each second, and its constructor
 * returns only once the readiness endpoint answers 200. After that, queries go over HTTP to port_,
 * and the server's output collects in a file that log() reads.
 */
#include "tests/support/prometheus.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <httplib.h>
#include <rapidjson/document.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "tests/support/nats_server.h"

namespace support {
namespace {

/// Starts `args` (looked up in PATH) with standard input from `in` and both
/// outputs to `out`.
pid_t spawn(std::vector<std::string> args, const std::string& in, const std::string& out) {
  // The pointers refer to this function's own copy of args, and the list is finished before the
  // fork, so the child only has to open files and exec.
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    const int inFd = ::open(in.c_str(), O_RDONLY);
    const int outFd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (inFd < 0 || outFd < 0) ::_exit(126);
    ::dup2(inFd, STDIN_FILENO);
    ::dup2(outFd, STDOUT_FILENO);
    ::dup2(outFd, STDERR_FILENO);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  return pid;
}

// A file that cannot be opened reads as an empty string, not as an error.
std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

PromtoolVerdict checkWithPromtool(std::string_view exposition) {
  TempDir dir;
  const auto in = dir.write("metrics.prom", exposition);
  const auto out = dir.path() / "promtool.out";
  const pid_t pid = spawn({"promtool", "check", "metrics"}, in.string(), out.string());
  int status = 0;
  // Blocks until promtool has ended, so its output file is complete when it is read below.
  if (::waitpid(pid, &status, 0) != pid) throw std::runtime_error("waitpid on promtool failed");
  // 127 is what spawn()'s child exits with when the exec fails, so it means that promtool never
  // ran. Other exit codes go back to the caller together with the output.
  if (!WIFEXITED(status) || WEXITSTATUS(status) == 127) {
    throw std::runtime_error("promtool could not be run; scripts/install-deps installs it (package prometheus)");
  }
  return {WEXITSTATUS(status), readFile(out)};
}

PrometheusServer::PrometheusServer(std::string_view target) : port_(freePort()) {
  const auto config = dir_.write("prometheus.yml", fmt::format(R"(global:
  scrape_interval: 1s
  scrape_timeout: 1s
  evaluation_interval: 1s
scrape_configs:
  - job_name: agent
    static_configs:
      - targets: ['{}']
)",
                                                               target));
  const auto devnull = std::string("/dev/null");
  pid_ =
      spawn({"prometheus", "--config.file=" + config.string(), "--storage.tsdb.path=" + (dir_.path() / "data").string(),
             fmt::format("--web.listen-address=127.0.0.1:{}", port_), "--log.level=warn"},
            devnull, (dir_.path() / "prometheus.log").string());

  httplib::Client client("127.0.0.1", port_);
  client.set_connection_timeout(std::chrono::seconds(1));
  client.set_read_timeout(std::chrono::seconds(5));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    int status = 0;
    // A child that has exited can never become ready, so the wait ends at once and the exception
    // carries its log. The child is reaped here, hence pid_ is cleared.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("prometheus exited at start (is package prometheus installed?): " + log());
    }
    auto ready = client.Get("/-/ready");
    // While the server is still coming up the request fails or gets another status; both just lead
    // to the next try.
    if (ready && ready->status == 200) return;
    if (std::chrono::steady_clock::now() > deadline) {
      throw std::runtime_error("prometheus did not become ready within 60 s: " + log());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

PrometheusServer::~PrometheusServer() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  // A clean shutdown writes its head block; a few seconds is plenty, then it goes anyway.
  for (int i = 0; i < 100; ++i) {
    // 100 tries 50 ms apart allow about 5 s before SIGKILL. Returning on success matters, as the
    // pid is free for reuse once reaped.
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

// `expr` is expected to give an instant vector, and only its first series is read. Each sample is
// a pair of timestamp and text, so "value":[1700000000,"3"] yields "3". A failed request, an error
// status and an empty result all come back as nullopt.
std::optional<std::string> PrometheusServer::queryValue(std::string_view expr) const {
  httplib::Client client("127.0.0.1", port_);
  client.set_read_timeout(std::chrono::seconds(10));
  auto reply = client.Get("/api/v1/query", httplib::Params{{"query", std::string(expr)}}, httplib::Headers{});
  if (!reply || reply->status != 200) return std::nullopt;
  rapidjson::Document doc;
  doc.Parse(reply->body.c_str());
  if (doc.HasParseError() || !doc.IsObject() || !doc.HasMember("data")) return std::nullopt;
  const auto& result = doc["data"]["result"];
  if (!result.IsArray() || result.Empty()) return std::nullopt;
  const auto& value = result[0]["value"];
  if (!value.IsArray() || value.Size() != 2 || !value[1].IsString()) return std::nullopt;
  return std::string(value[1].GetString());
}

bool PrometheusServer::waitForValue(std::string_view expr, std::string_view expected,
                                    std::chrono::seconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Compares text, not numbers: "3" does not match "3.0". A nullopt equals no expected value, so
    // failed queries and series that do not exist yet are simply tried again.
    if (queryValue(expr) == expected) return true;
    // Checked after the query, so even a zero timeout makes one attempt, and a slow query can
    // carry the wait past the deadline.
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

std::string PrometheusServer::log() const { return readFile(dir_.path() / "prometheus.log"); }

}  // namespace support
