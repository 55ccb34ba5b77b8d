// One poll cycle of the real binary on a large poll reply: 100,000 failed
// jobs, about 100 MB, which a service piles up over months since the agent
// never removes failed jobs. The reply is logged whole at DEBUG (the default
// level), decoded, and every failed job reported. Measured beside python3's
// json.load of the same bytes from a file:
//   speed: from "Checking results" to the first job's WARN (transfer, the
//          DEBUG record and decoding), next to json.load's time
//   peak:  the agent's VmHWM over the cycle, next to the body's size
//   build/bench/big_poll_bench [--jobs N] [--info]   (default 100000 jobs;
//   --info sets log.level to info, which skips the DEBUG record)

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>

#include "bench/support/proc_stats.h"
#include "bench/support/report.h"
#include "cmd/agent/core_rpc.h"
#include "tests/support/agent_config.h"
#include "tests/support/agent_log.h"
#include "tests/support/fake_core.h"
#include "tests/support/nats_server.h"
#include "tests/support/raw_http_peer.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;

template <class T>
T orThrow(sys::Result<T> result) {
  if (!result) throw std::runtime_error(result.error().text);
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

/// `jobs` failed jobs, each with an error text of about 1000 bytes.
std::string pollReply(int jobs) {
  const std::string error(960, 'e');
  std::string body = "[";
  for (int i = 0; i < jobs; ++i) {
    if (i > 0) body += ',';
    body += fmt::format(R"({{"id":"job-{}","status":4,"external_id":"{}","error":"{} {}"}})", i, i, error, i);
  }
  body += ']';
  return body;
}

/// json.load's time in seconds and python's peak resident KiB.
std::pair<double, long> pythonLoad(const std::string& path) {
  const std::string command = fmt::format(
      "python3 -c 'import json,resource,sys,time\n"
      "f=open(sys.argv[1])\nt=time.perf_counter()\nd=json.load(f)\n"
      "print(time.perf_counter()-t, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)' {}",
      path);
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) throw std::runtime_error("python3 could not be run");
  double seconds = 0;
  long kib = 0;
  const int got = std::fscanf(p, "%lf %ld", &seconds, &kib);
  if (::pclose(p) != 0 || got != 2) throw std::runtime_error("python3's json.load failed");
  return {seconds, kib};
}

double since(const support::LogRecord& from, const support::LogRecord& to) {
  return std::chrono::duration<double>(to.time - from.time).count();
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const int jobs = bench::intOption(argc, argv, "--jobs", 100000);
    support::TempDir dir;
    const std::string body = pollReply(jobs);
    const std::string bodyPath = dir.write("body.json", body).string();
    const double bodyKiB = static_cast<double>(body.size()) / 1024;

    // Best of three: the machine is shared.
    double pySeconds = 1e9;
    long pyKiB = 0;
    for (int i = 0; i < 3; ++i) {
      const auto [s, k] = pythonLoad(bodyPath);
      pySeconds = std::min(pySeconds, s);
      pyKiB = k;
    }

    support::NatsServer broker;
    support::FakeCore core(broker.url());
    core.setReply(agent::kTaskSubject, "[-8,null]");
    // A peer that sends bytes prepared once: a server library's copies of a
    // 100 MB reply would be timed as the agent's.
    support::RawHttpPeer stt;
    stt.setReply("/poll_all", {.bytes = fmt::format(
                                   "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
                                   body.size(), body),
                               .then = support::RawReply::Then::Close});
    bool info = false;
    for (int i = 1; i < argc; ++i) info = info || std::string_view(argv[i]) == "--info";
    dir.write("config.yml",
              support::agentConfig("127.0.0.1", broker.port(), stt.url()) + (info ? "log:\n  level: info\n" : ""));
    // The agent's standard error goes to a file, as to the journal: a test
    // harness reading a pipe would pace the agent's writes.
    const std::string logPath = (dir.path() / "agent.log").string();
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
      const int fd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd < 0 || ::dup2(fd, STDERR_FILENO) < 0 || ::chdir(dir.path().c_str()) != 0) ::_exit(126);
      ::execl(AGENT_BINARY_PATH, AGENT_BINARY_PATH, static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Before the first cycle (5 s after the connection).
    std::this_thread::sleep_for(2s);
    const bench::MemoryStatus before = orThrow(bench::readMemoryStatus(pid));
    orThrow(bench::resetPeakRss(pid));
    // The task request comes after every job has been reported.
    if (!core.waitForRequests(agent::kTaskSubject, 1, 120s)) throw std::runtime_error("the cycle did not end");
    const bench::MemoryStatus after = orThrow(bench::readMemoryStatus(pid));
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);

    std::optional<support::LogRecord> connected, checking, received, firstWarn;
    std::ifstream in(logPath);
    for (std::string line; std::getline(in, line) && !firstWarn;) {
      if (line.size() > 4096) {
        // The whole reply: only its stamp is read, which is taken when the
        // reply has come in.
        received = support::parseRecord(line.substr(0, line.find(" msg=")) + " msg=reply");
        continue;
      }
      support::LogRecord record = support::parseRecord(line);
      if (record.msg == "Connected to NATS") connected = record;
      if (record.msg == "Checking results") checking = record;
      if (record.level == "WARN") firstWarn = record;
    }
    if (!connected || !firstWarn) throw std::runtime_error("the log lacks a record; see " + logPath);
    // At info there is no "Checking results": the cycle starts a period after the connection.
    const double agentSeconds = checking ? since(*checking, *firstWarn) : since(*connected, *firstWarn) - 5.0;
    std::printf("body %.1f MB, %d failed jobs; agent VmRSS %s before the cycle\n", body.size() / 1e6, jobs,
                bench::mib(before.rssKiB).c_str());
    std::printf("python3 json.load %.3f s, its peak %s (%.2f x the body)\n", pySeconds, bench::mib(pyKiB).c_str(),
                pyKiB / bodyKiB);
    if (checking && received) {
      std::printf("the reply came in after %.3f s; logged and decoded in %.3f s\n", since(*checking, *received),
                  since(*received, *firstWarn));
    }
    const double speed = pySeconds / std::max(agentSeconds, 0.001);
    std::printf("big_poll: speed %.3f s from the poll to the first job's WARN, %.2f x json.load's speed %s\n",
                agentSeconds, speed, bench::goalText(">= 1", speed, speed >= 1).c_str());
    const double peak = after.hwmKiB / bodyKiB;
    std::printf("big_poll: peak %s over the cycle, %.2f x the body %s\n", bench::mib(after.hwmKiB).c_str(), peak,
                bench::goalText("<= 1.5", 1.5 / peak, peak <= 1.5).c_str());
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "big_poll_bench: %s\n", e.what());
    return 1;
  }
}
