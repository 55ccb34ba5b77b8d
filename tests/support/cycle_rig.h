#pragma once

#include <nats/nats.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <utility>

#include "cmd/agent/busy_service.h"
#include "cmd/agent/core_rpc.h"
#include "cmd/agent/job_watch.h"
#include "cmd/agent/poll_cycle.h"
#include "cmd/agent/run_loop.h"
#include "cmd/agent/stt_client.h"
#include "cmd/agent/task_custody.h"
#include "internal/config/config.h"
#include "internal/log/logger.h"
#include "internal/metrics/metrics.h"
#include "tests/support/nats_server.h"
#include "tests/support/temp_dir.h"

namespace support {

/// What one poll cycle run in process needs around it: a real broker on a
/// free port, the agent's connection to it, and a folder for recordings. The
/// test fixtures of the cycle derive from it, and the backlog benchmark holds
/// one; each brings its own STT service and core.
class CycleRig {
 public:
  CycleRig() {
    if (natsConnection_ConnectTo(&nc, broker.url().c_str()) != NATS_OK) {
      throw std::runtime_error("cannot connect to the test broker at " + broker.url());
    }
    link.emplace(nc, linkLog);
  }
  ~CycleRig() {
    link.reset();
    natsConnection_Destroy(nc);
  }
  CycleRig(const CycleRig&) = delete;
  CycleRig& operator=(const CycleRig&) = delete;

  NatsServer broker;
  TempDir dir;
  /// What the link itself logs (replies it drops); the cycles log elsewhere.
  logging::Logger linkLog{[](std::string_view) {}};
  natsConnection* nc = nullptr;
  /// The agent's link to the core over `nc`.
  std::optional<agent::CoreLink> link;
};

/// One poll cycle run in process as the agent runs it, against the given
/// service and broker connection, stamped with the clocks at its start; its
/// counts go to `counts`.
inline bool runCycle(const config::STTServiceConfig& cfg, const agent::STTLimits& limits, logging::Logger& logger,
                     agent::CoreLink& core, agent::TaskCustody& custody, metrics::AgentMetrics& counts) {
  const agent::STTClient stt(cfg, limits);
  agent::JobWatch watch(cfg.StuckAfter);
  agent::BusyService busy;
  return agent::runPollCycle(stt, logger, core, custody, counts, watch, busy, cfg.MaxJobs,
                             {std::chrono::system_clock::now(), std::chrono::steady_clock::now()});
}

/// Cycles run in process one after another, as the agent's run loop runs
/// them: what the agent keeps from cycle to cycle (the held tasks, the job
/// watch, the counts) lives here, and the clock is the test's, so that a
/// scenario spanning minutes of the agent's time runs at once and a job is
/// judged stuck exactly when the test says.
class CycleLoop {
 public:
  CycleLoop(config::STTServiceConfig cfg, logging::Logger& logger, agent::CoreLink& core, agent::STTLimits limits = {})
      : custody(logger, counts),
        stt_(std::move(cfg), std::move(limits)),
        logger_(logger),
        core_(core),
        watch_(stt_.config().StuckAfter),
        now_{std::chrono::system_clock::now(), std::chrono::steady_clock::now()} {}
  CycleLoop(const CycleLoop&) = delete;
  CycleLoop& operator=(const CycleLoop&) = delete;

  /// Runs one cycle at the loop's clock, then moves the clock on by the
  /// agent's period. Returns what the cycle returned.
  bool runCycle() {
    const bool goOn = agent::runPollCycle(stt_, logger_, core_, custody, counts, watch_, busy, stt_.config().MaxJobs,
                                          now_, stopPending);
    advance(agent::kPollPeriod);
    return goOn;
  }
  /// Runs `count` cycles, stopping at one that ends the loop.
  bool runCycles(int count) {
    for (int i = 0; i < count; ++i) {
      if (!runCycle()) return false;
    }
    return true;
  }
  /// Moves the clock on by `by` before the next cycle.
  void advance(std::chrono::seconds by) {
    now_.wall += by;
    now_.steady += by;
  }
  /// When the next cycle starts.
  agent::CycleTime now() const { return now_; }

  metrics::AgentMetrics counts{"test"};
  agent::TaskCustody custody;
  /// Asked by each cycle, as the agent asks its stop queue.
  agent::StopPending stopPending;
  /// What a busy service asked the cycles to wait for.
  agent::BusyService busy;

 private:
  agent::STTClient stt_;
  logging::Logger& logger_;
  agent::CoreLink& core_;
  agent::JobWatch watch_;
  agent::CycleTime now_;
};

/// runCycle whose counts nobody reads.
inline bool runCycle(const config::STTServiceConfig& cfg, const agent::STTLimits& limits, logging::Logger& logger,
                     agent::CoreLink& core, agent::TaskCustody& custody) {
  metrics::AgentMetrics counts("test");
  return runCycle(cfg, limits, logger, core, custody, counts);
}

/// runCycle with nothing in custody before it, and custody kept in memory.
inline bool runCycle(const config::STTServiceConfig& cfg, const agent::STTLimits& limits, logging::Logger& logger,
                     agent::CoreLink& core) {
  metrics::AgentMetrics counts("test");
  agent::TaskCustody custody(logger, counts);
  return runCycle(cfg, limits, logger, core, custody, counts);
}

/// The counts of a MemoryCustody, made before the custody that counts in them.
struct CustodyCounts {
  metrics::AgentMetrics counts{"test"};
};

/// Custody in memory, as a test fills it before a cycle run in process, with
/// counts of its own.
struct MemoryCustody : CustodyCounts, agent::TaskCustody {
  explicit MemoryCustody(logging::Logger& logger) : agent::TaskCustody(logger, counts) {}
};

}  // namespace support
