// What the real binary costs while it has nothing to do: the broker is up,
// the core has no recordings ([-8,null]) and the STT service holds no jobs
// ([]). The window opens after the first cycle and closes after a whole
// number of cycles; the start-up's own cost is shown apart.
//   build/bench/idle_bench [--seconds N] [--metrics]   (N a multiple of 5;
//   default 60; --metrics serves metrics on a free loopback port, unscraped)

#include <fmt/format.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include "bench/support/proc_stats.h"
#include "bench/support/report.h"
#include "cmd/agent/core_rpc.h"
#include "tests/support/agent_config.h"
#include "tests/support/agent_process.h"
#include "tests/support/fake_core.h"
#include "tests/support/fake_stt.h"
#include "tests/support/nats_server.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kPeriodSeconds = 5;
constexpr const char* kIdleRecord = "VEK has no more recordings to transcribe";

template <class T>
T orThrow(sys::Result<T> result) {
  if (!result) throw std::runtime_error(result.error().text);
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

double ms(std::chrono::microseconds d) { return static_cast<double>(d.count()) / 1000.0; }

int run(int windowSeconds, bool withMetrics) {
  const int cycles = std::max(1, windowSeconds / kPeriodSeconds);
  support::NatsServer broker;
  support::FakeCore core(broker.url());
  core.setReply(std::string(agent::kTaskSubject), "[-8,null]");
  support::FakeStt stt;
  stt.setReply("/poll_all", 200, "[]");
  support::TempDir dir;
  dir.write("config.yml", support::agentConfig("127.0.0.1", broker.port(), stt.url()) +
                              (withMetrics ? "metrics:\n  listen: 127.0.0.1:0\n" : ""));

  support::AgentProcess agent({}, dir.path().string());
  if (!agent.waitFor({.msg = kIdleRecord}, 30s)) throw std::runtime_error("no first cycle");
  const pid_t pid = orThrow(bench::findChild("agent"));
  const auto startupCpu = orThrow(bench::readCpuTime(pid));
  const auto startupThreadsCpu = orThrow(bench::readThreadsCpuTime(pid));
  const bench::MemoryStatus startup = orThrow(bench::readMemoryStatus(pid));
  const Clock::time_point windowStart = Clock::now();
  std::printf("agent pid %d after start-up and the first cycle: CPU %.0f ms, VmRSS %s, VmHWM %s\n", pid, ms(startupCpu),
              bench::mib(startup.rssKiB).c_str(), bench::mib(startup.hwmKiB).c_str());
  std::printf("watching %d idle cycles (%d s)\n", cycles, cycles * kPeriodSeconds);
  std::fflush(stdout);

  const auto limit = std::chrono::seconds(cycles * kPeriodSeconds + 30);
  if (!agent.waitFor({.msg = kIdleRecord}, limit, 1 + static_cast<std::size_t>(cycles)))
    throw std::runtime_error("the cycles did not come");
  // The last cycle's record comes just before its end.
  std::this_thread::sleep_for(100ms);
  const auto windowCpu = orThrow(bench::readCpuTime(pid)) - startupCpu;
  const auto windowThreadsCpu = std::chrono::duration_cast<std::chrono::microseconds>(
      orThrow(bench::readThreadsCpuTime(pid)) - startupThreadsCpu);
  const double elapsed = std::chrono::duration<double>(Clock::now() - windowStart).count();
  const bench::MemoryStatus memory = orThrow(bench::readMemoryStatus(pid));
  const bench::PrivateMemory rollup = orThrow(bench::readPrivateMemory(pid));
  const std::vector<bench::MappingMemory> mappings = orThrow(bench::readMappings(pid));
  // Library pages are private only while no other process maps them, so the
  // figure is lower while, say, another agent runs on the machine.
  std::string sharers;
  for (const bench::MappingMemory& m : mappings) {
    if (m.name.find("/libcurl.so") == std::string::npos) continue;
    if (const int others = bench::countOtherMappers(pid, m.name); others > 0) {
      sharers = fmt::format(", {} other processes map libcurl now", others);
    }
  }
  agent.signal(SIGTERM);
  agent.waitExit(15s);

  std::printf("after %.1f s: VmRSS %s, VmHWM %s, Rss %s, Pss %s, Private %s\n", elapsed,
              bench::mib(memory.rssKiB).c_str(), bench::mib(memory.hwmKiB).c_str(), bench::mib(rollup.rssKiB).c_str(),
              bench::mib(rollup.pssKiB).c_str(), bench::mib(rollup.privateKiB).c_str());
  std::printf("Private_Clean %s (file pages no other process maps now), Private_Dirty %s; the largest:\n",
              bench::mib(rollup.privateCleanKiB).c_str(), bench::mib(rollup.privateDirtyKiB).c_str());
  std::printf("  %8s %8s %8s  %s\n", "Rss KiB", "clean", "dirty", "mapping");
  for (std::size_t i = 0; i < mappings.size() && i < 12; ++i) {
    const bench::MappingMemory& m = mappings[i];
    std::printf("  %8lld %8lld %8lld  %s\n", static_cast<long long>(m.rssKiB),
                static_cast<long long>(m.privateCleanKiB), static_cast<long long>(m.privateDirtyKiB), m.name.c_str());
  }
  std::printf(
      "idle: RSS %s %s\n", bench::mib(memory.rssKiB).c_str(),
      bench::goalText("< 16 MiB", static_cast<double>(memory.rssKiB) / (16 * 1024), memory.rssKiB < 16 * 1024).c_str());
  std::printf(
      "idle: private memory %s (Private_Dirty %s%s) %s\n", bench::mib(rollup.privateKiB).c_str(),
      bench::mib(rollup.privateDirtyKiB).c_str(), sharers.c_str(),
      bench::goalText("< 4 MiB", static_cast<double>(rollup.privateKiB) / (4 * 1024), rollup.privateKiB < 4 * 1024)
          .c_str());
  // utime+stime counts in clock ticks (10 ms); the threads' schedstat counts
  // in nanoseconds but misses threads that ended. The larger one is judged.
  // The goal is per minute; a shorter window is scaled up to one.
  const int window = cycles * kPeriodSeconds;
  const double judged = std::max(ms(windowCpu), ms(windowThreadsCpu));
  const double perMinute = judged * 60.0 / window;
  const std::string scaled = window == 60 ? "" : fmt::format(", {:.1f} ms per 60 s", perMinute);
  std::printf(
      "idle: CPU over %d s (%d cycles) %.1f ms%s (utime+stime %.0f ms, threads' schedstat %.1f ms; start-up "
      "%.0f ms apart) %s\n",
      window, cycles, judged, scaled.c_str(), ms(windowCpu), ms(windowThreadsCpu), ms(startupCpu),
      bench::goalText("< 50 ms per 60 s", perMinute / 50, perMinute < 50).c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    bool withMetrics = false;
    for (int i = 1; i < argc; ++i) withMetrics = withMetrics || std::string_view(argv[i]) == "--metrics";
    return run(bench::intOption(argc, argv, "--seconds", 60), withMetrics);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "idle_bench: %s\n", e.what());
    return 1;
  }
}
