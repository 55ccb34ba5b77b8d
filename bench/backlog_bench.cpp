// Hand-over speed of a backlog: one poll cycle (agent::runPollCycle) that
// finds 10,000 finished jobs and hands each to the core, against a plain loop
// of the same 10,000 requests on the same NATS connection to the same fake
// core. The rounds alternate between the two so that the machine's changing
// load falls on both alike.
//   build/bench/backlog_bench [--rounds N]

#include <curl/curl.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <nats/nats.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "bench/support/proc_stats.h"
#include "bench/support/report.h"
#include "cmd/agent/core_records.h"
#include "cmd/agent/core_rpc.h"
#include "cmd/agent/poll_cycle.h"
#include "internal/config/config.h"
#include "internal/log/logger.h"
#include "tests/support/cycle_rig.h"
#include "tests/support/fake_core.h"
#include "tests/support/fake_stt.h"
#include "tests/support/nats_server.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kJobs = 10000;
constexpr std::size_t kTextBytes = 1024;

/// The transcription object of job `i`: about kTextBytes of words that differ
/// from job to job.
std::string transcriptionOf(int i) {
  static const char* const kWords[] = {"the",     "recording", "speech", "meeting", "agenda", "budget",
                                       "minutes", "question",  "answer", "we",      "will",   "continue"};
  std::string text = R"({"text":")";
  for (unsigned n = static_cast<unsigned>(i) * 7919u; text.size() < kTextBytes - 2; n = n * 1103515245u + 12345u) {
    text += kWords[(n >> 16) % std::size(kWords)];
    text += ' ';
  }
  text.resize(kTextBytes - 2);
  text += "\"}";
  return text;
}

std::string externalIdOf(int i) { return std::to_string(100000 + i); }

std::string pollReply() {
  std::string body = "[";
  for (int i = 0; i < kJobs; ++i) {
    if (i > 0) body += ',';
    body += fmt::format(R"({{"id":"job-{}","status":3,"external_id":"{}","transcription":{}}})", i, externalIdOf(i),
                        transcriptionOf(i));
  }
  body += ']';
  return body;
}

/// Where a cycle's time went, from the times its log records were written.
struct Phases {
  std::optional<Clock::time_point> firstHandOver;
  std::optional<Clock::time_point> cleared;
};

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

/// CPU time of the calling thread: what the cycle or the loop costs itself,
/// apart from the NATS client's and the fake peers' threads.
double threadCpuSeconds() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

int run(int rounds) {
  const std::string kTask{agent::kTaskSubject};
  const std::string kHandOver{agent::kHandOverSubject};
  // The same in-process set-up as the cycle's tests: broker, connection.
  support::CycleRig rig;
  support::FakeCore core(rig.broker.url());
  core.setReply(kHandOver, "[1,null]");
  core.setReply(kTask, "[-8,null]");
  support::FakeStt stt;
  const std::string body = pollReply();
  stt.setReply("/poll_all", 200, body);
  stt.setReply("/remove", 200, "");

  std::vector<std::string> payloads;
  for (int i = 0; i < kJobs; ++i) payloads.push_back(agent::encodeHandOverPayload(externalIdOf(i), transcriptionOf(i)));

  // The agent's records cost what they cost in production (formatting and a
  // write per record), but go to /dev/null; a few are noted for the phases.
  const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  Phases phases;
  logging::Logger logger([&](std::string_view line) {
    const std::string_view head = line.substr(0, 120);
    if (!phases.firstHandOver && head.find("Handing transcription over") != std::string_view::npos) {
      phases.firstHandOver = Clock::now();
    } else if (head.find("clearing") != std::string_view::npos) {
      phases.cleared = Clock::now();
    }
    (void)!::write(devNull, line.data(), line.size());
  });
  const config::STTServiceConfig cfg{.Host = stt.url(), .Username = "agent-01"};

  std::printf("poll reply: %d finished jobs, %zu bytes; hand-over payloads of %zu bytes\n", kJobs, body.size(),
              payloads[0].size());
  std::vector<double> agentRates;
  std::vector<double> plainRates;
  std::size_t handedOver = 0;
  // Round 0 warms both up and is not counted.
  for (int round = 0; round <= rounds; ++round) {
    phases = Phases{};
    const double cycleCpuStart = threadCpuSeconds();
    const Clock::time_point cycleStart = Clock::now();
    support::runCycle(cfg, agent::STTLimits{}, logger, *rig.link);
    const Clock::time_point cycleEnd = Clock::now();
    const double cycleCpu = threadCpuSeconds() - cycleCpuStart;
    handedOver += kJobs;
    const auto removals = stt.requestsTo("/remove");
    if (!core.waitForRequests(kHandOver, handedOver, 0ms) || removals.size() != static_cast<std::size_t>(round + 1) ||
        !removals.back().body.ends_with(fmt::format(R"("job-{}"]}})", kJobs - 1))) {
      throw std::runtime_error("the cycle did not hand over and remove every job");
    }

    const double loopCpuStart = threadCpuSeconds();
    const Clock::time_point loopStart = Clock::now();
    for (const std::string& payload : payloads) {
      natsMsg* reply = nullptr;
      const natsStatus s = natsConnection_Request(&reply, rig.nc, kHandOver.c_str(), payload.data(),
                                                  static_cast<int>(payload.size()), 10000);
      if (s != NATS_OK) throw std::runtime_error(std::string("request failed: ") + natsStatus_GetText(s));
      natsMsg_Destroy(reply);
    }
    const Clock::time_point loopEnd = Clock::now();
    const double loopCpu = threadCpuSeconds() - loopCpuStart;
    handedOver += kJobs;

    if (!phases.firstHandOver || !phases.cleared) throw std::runtime_error("the cycle's records were not seen");
    std::printf(
        "round %d: cycle %.3f s (poll and decode %.3f s, hand-overs %.3f s, removal and next task %.3f s; "
        "its thread's CPU %.0f ms), plain loop %.3f s (its thread's CPU %.0f ms)\n",
        round, seconds(cycleEnd - cycleStart), seconds(*phases.firstHandOver - cycleStart),
        seconds(*phases.cleared - *phases.firstHandOver), seconds(cycleEnd - *phases.cleared), cycleCpu * 1000,
        seconds(loopEnd - loopStart), loopCpu * 1000);
    std::fflush(stdout);
    if (round == 0) continue;
    agentRates.push_back(kJobs / seconds(cycleEnd - cycleStart));
    plainRates.push_back(kJobs / seconds(loopEnd - loopStart));
  }
  ::close(devNull);

  const double agentBest = *std::max_element(agentRates.begin(), agentRates.end());
  const double plainBest = *std::max_element(plainRates.begin(), plainRates.end());
  const double bestRatio = agentBest / plainBest;
  const double medianRatio = bench::median(agentRates) / bench::median(plainRates);
  std::printf(
      "backlog: %d hand-overs in one cycle at %.0f/s, plain request loop %.0f/s, best of %d (medians %.0f/s "
      "and %.0f/s, ratio %.2f) %s\n",
      kJobs, agentBest, plainBest, rounds, bench::median(agentRates), bench::median(plainRates), medianRatio,
      bench::goalText("≥ 0.8", bestRatio, bestRatio >= 0.8).c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // The cycle runs in this process, so libcurl is set up here, as the agent's
  // main does it.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  int status = 1;
  try {
    status = run(std::max(1, bench::intOption(argc, argv, "--rounds", 3)));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "backlog_bench: %s\n", e.what());
  }
  curl_global_cleanup();
  return status;
}
