// Memory and speed of one upload through the real binary: the agent uploads a
// 1 GiB file, handed out by a fake core, to a local sink that discards it;
// curl uploads the same file, chunked, to the same sink in between. The peak
// of the agent's resident memory is taken against its idle figure, and both
// uploads are timed by the sink from the body's first byte to its last.
//   build/bench/upload_bench [--rounds N]

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "bench/support/proc_stats.h"
#include "bench/support/report.h"
#include "bench/support/upload_sink.h"
#include "cmd/agent/core_rpc.h"
#include "tests/support/agent_config.h"
#include "tests/support/agent_process.h"
#include "tests/support/fake_core.h"
#include "tests/support/nats_server.h"
#include "tests/support/temp_dir.h"

// Handed to posix_spawnp below, so that curl runs with this process's environment.
extern char** environ;

namespace {

using namespace std::chrono_literals;

// 2^30 bytes. Each upload's received size is checked against it, and both rates are computed from
// it.
constexpr std::uint64_t kFileBytes = std::uint64_t{1} << 30;
constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;

template <class T>
T orThrow(sys::Result<T> result) {
  if (!result) throw std::runtime_error(result.error().text);
  // A void result has no value to move out, so for calls such as resetPeakRss this only turns a
  // failure into an exception.
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

/// A sparse file of `bytes` zero bytes, read through once so that every
/// upload finds it in the page cache.
void makeSparseFile(const std::filesystem::path& path, std::uint64_t bytes) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  // O_TRUNC drops any old content first, so the extended file is one hole that reads as zeros.
  if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(bytes)) != 0)
    throw std::runtime_error("cannot create " + path.string());
  std::vector<char> buffer(std::size_t{1} << 20);
  // Reads until end of file; the data itself is not used.
  while (::read(fd, buffer.data(), buffer.size()) > 0) {
  }
  ::close(fd);
}

/// What one curl run cost, from wait4().
struct CurlRun {
  std::int64_t maxRssKiB = 0;
  double cpuSeconds = 0;
};

CurlRun runCurl(const std::string& file, const std::string& url) {
  // "Expect:" with no value removes that header, so curl does not pause for a 100 reply before the
  // body. -T streams the file and would send a PUT, which -X turns into a POST.
  std::vector<std::string> args = {"curl", "-sS",     "-o", "/dev/null", "-H", "Transfer-Encoding: chunked",
                                   "-H",   "Expect:", "-T", file,        "-X", "POST",
                                   url};
  std::vector<char*> argv;
  // The pointers refer to the strings in `args`, which must stay alive and unchanged until the
  // spawn.
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int spawned = ::posix_spawnp(&pid, "curl", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) throw std::runtime_error("cannot start curl");
  int status = 0;
  rusage usage{};
  // wait4 reports the usage of this one child. Without a fail option curl also exits with 0 on an
  // HTTP error status, so the caller checks separately that the body reached the sink.
  if (::wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error("curl failed");
  }
  auto seconds = [](const timeval& tv) {
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
  };
  // Linux gives ru_maxrss in KiB, so it needs no conversion.
  return CurlRun{.maxRssKiB = usage.ru_maxrss, .cpuSeconds = seconds(usage.ru_utime) + seconds(usage.ru_stime)};
}

/// Samples a process's VmRSS every few milliseconds and keeps the largest.
class RssSampler {
 public:
  explicit RssSampler(pid_t pid)
      : thread_([this, pid] {
          while (!stop_.load()) {
            // A reading that fails is skipped and leaves the largest value so far in place.
            if (auto status = bench::readMemoryStatus(pid)) max_ = std::max(max_.load(), status->rssKiB);
            std::this_thread::sleep_for(5ms);
          }
        }) {}
  ~RssSampler() { finish(); }
  // May be called more than once: the destructor calls it again, finds the thread already joined
  // and does nothing more. The result is 0 when no reading succeeded.
  std::int64_t finish() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return max_;
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<std::int64_t> max_{0};
  // Declared last so that the flag and the maximum are initialised before the thread that uses
  // them starts.
  std::thread thread_;
};

int run(int rounds) {
  const std::string kTask{agent::kTaskSubject};
  support::NatsServer broker;
  support::FakeCore core(broker.url());
  core.setReply(kTask, "[-8,null]");
  bench::UploadSink sink;
  support::TempDir dir;
  const std::filesystem::path file = dir.path() / "recording.mp3";
  makeSparseFile(file, kFileBytes);
  dir.write("config.yml", support::agentConfig("127.0.0.1", broker.port(), sink.url()));

  support::AgentProcess agent({}, dir.path().string());
  if (!agent.waitFor({.msg = "VEK has no more recordings to transcribe"}, 30s))
    throw std::runtime_error("no first cycle");
  const pid_t pid = orThrow(bench::findChild("agent"));
  std::this_thread::sleep_for(200ms);
  // Read before the reset below, so this high-water mark covers the agent's start, while the one
  // read after the rounds covers the uploads alone.
  const bench::MemoryStatus idle = orThrow(bench::readMemoryStatus(pid));
  orThrow(bench::resetPeakRss(pid));
  std::printf("agent pid %d idle: VmRSS %s, VmHWM since start %s\n", pid, bench::mib(idle.rssKiB).c_str(),
              bench::mib(idle.hwmKiB).c_str());

  RssSampler sampler(pid);
  std::vector<double> agentRates;
  std::vector<double> curlRates;
  // Counts the uploads of both senders, because the sink returns every body on the path since it
  // started. In round 1 the agent waits for 1 and curl for 2; in round 2 curl waits for 3 and the
  // agent for 4. The newest is then at the back.
  std::size_t uploadsSeen = 0;
  for (int round = 1; round <= rounds; ++round) {
    // Every other round lets curl go first, so that neither upload always
    // meets the machine in the state the other one left it in.
    const bool curlFirst = round % 2 == 0;
    auto uploadByCurl = [&] {
      const CurlRun run = runCurl(file.string(), sink.url() + "/transcribe");
      auto uploads = sink.waitForBodies("/transcribe", ++uploadsSeen, 10s);
      // Makes sure that the newest body is curl's and not one from the agent.
      if (!uploads || !uploads->back().userAgent.starts_with("curl/")) {
        throw std::runtime_error("curl's upload did not arrive");
      }
      return std::pair(uploads->back(), run);
    };
    // Empty until curl has run, which is before or after the agent's upload depending on the
    // round.
    std::optional<std::pair<bench::ReceivedBody, CurlRun>> curl;
    if (curlFirst) curl = uploadByCurl();

    const auto cpuBefore = orThrow(bench::readCpuTime(pid));
    // Queued right after the CPU reading, so the difference taken later includes the agent's
    // fetching of the task as well as the upload. The round number serves as the recording's id.
    core.queueReply(kTask, fmt::format(R"([1,{{"id":{},"filename":"{}"}}])", round, file.string()));
    auto uploads = sink.waitForBodies("/transcribe", ++uploadsSeen, 60s);
    // The log is counted from its beginning, so round 3 needs three such lines. Waiting for the
    // line lets the agent finish with the reply before its CPU time is read and before curl may
    // start.
    const auto uploadRecords = [round](const std::vector<support::LogRecord>& log) {
      return std::ranges::count_if(log, [](const support::LogRecord& r) {
               return r.msg.find(" requested with id ") != std::string::npos;
             }) >= round;
    };
    if (!uploads || !agent.waitForLog(uploadRecords, 30s)) throw std::runtime_error("the agent did not upload");
    const bench::ReceivedBody byAgent = uploads->back();
    const auto cpuAfter = orThrow(bench::readCpuTime(pid));

    if (!curlFirst) curl = uploadByCurl();
    const auto& [byCurl, curlRun] = *curl;
    // Rates compare only when both senders moved the full file with the same framing, so anything
    // else aborts the run.
    if (byAgent.bytes != kFileBytes || byCurl.bytes != kFileBytes || !byAgent.chunked || !byCurl.chunked) {
      throw std::runtime_error(
          fmt::format("incomplete upload: agent {} bytes, curl {} bytes", byAgent.bytes, byCurl.bytes));
    }
    // Bytes per second by the sink's clock: 2^30 bytes in 0.5 s print as 2.00 GiB/s.
    agentRates.push_back(static_cast<double>(kFileBytes) / byAgent.seconds());
    curlRates.push_back(static_cast<double>(kFileBytes) / byCurl.seconds());
    std::printf(
        "round %d: agent %.3f s (%.2f GiB/s, cycle CPU %.0f ms), curl %.3f s (%.2f GiB/s, CPU %.0f ms, max RSS %s)%s\n",
        round, byAgent.seconds(), agentRates.back() / kGiB,
        std::chrono::duration<double, std::milli>(cpuAfter - cpuBefore).count(), byCurl.seconds(),
        curlRates.back() / kGiB, curlRun.cpuSeconds * 1000, bench::mib(curlRun.maxRssKiB).c_str(),
        curlFirst ? ", curl first" : "");
    std::fflush(stdout);
  }
  const std::int64_t sampledMax = sampler.finish();
  // Must come before the SIGTERM, since the status file goes away with the process.
  const bench::MemoryStatus after = orThrow(bench::readMemoryStatus(pid));
  agent.signal(SIGTERM);
  agent.waitExit(15s);

  std::printf("agent after uploads: VmRSS %s, VmHWM since idle %s, largest VmRSS sampled %s\n",
              bench::mib(after.rssKiB).c_str(), bench::mib(after.hwmKiB).c_str(), bench::mib(sampledMax).c_str());
  // Takes the larger of the kernel's mark and the sampled maximum. With 20480 KiB idle and a peak
  // of 26624 KiB, 6144 KiB lie above idle; divided by 8192 that is a ratio of 0.75, and the goal
  // is met.
  const std::int64_t peakAbove = std::max(after.hwmKiB, sampledMax) - idle.rssKiB;
  const double peakRatio = static_cast<double>(peakAbove) / (8 * 1024);
  std::printf("upload: peak RSS above idle %s (idle %s, peak %s) %s\n", bench::mib(peakAbove).c_str(),
              bench::mib(idle.rssKiB).c_str(), bench::mib(std::max(after.hwmKiB, sampledMax)).c_str(),
              bench::goalText("< 8 MiB", peakRatio, peakAbove < 8 * 1024).c_str());

  const double agentBest = *std::max_element(agentRates.begin(), agentRates.end());
  const double curlBest = *std::max_element(curlRates.begin(), curlRates.end());
  // The goal is judged on each side's best round; the medians are printed for comparison only.
  // Bests of 1.9 and 2.0 GiB/s give 0.95, which meets 0.9.
  const double bestRatio = agentBest / curlBest;
  const double medianRatio = bench::median(agentRates) / bench::median(curlRates);
  std::printf(
      "upload: throughput agent %.2f GiB/s, curl %.2f GiB/s, best of %d (medians %.2f and %.2f GiB/s, ratio %.2f) %s\n",
      agentBest / kGiB, curlBest / kGiB, rounds, bench::median(agentRates) / kGiB, bench::median(curlRates) / kGiB,
      medianRatio, bench::goalText("≥ 0.9", bestRatio, bestRatio >= 0.9).c_str());
  // A missed goal shows only in the printed text; the exit status is 1 just for exceptions, which
  // main catches.
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    // At least one round is needed, because the best rates are read through max_element, which has
    // nothing to point at in an empty list. "--rounds 0" therefore runs one.
    return run(std::max(1, bench::intOption(argc, argv, "--rounds", 7)));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "upload_bench: %s\n", e.what());
    return 1;
  }
}
