#pragma once

#include <nats/nats.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <utility>

#include "cmd/agent/core_rpc.h"
#include "cmd/agent/held_tasks.h"
#include "cmd/agent/job_watch.h"
#include "cmd/agent/poll_cycle.h"
#include "cmd/agent/run_loop.h"
#include "cmd/agent/stt_client.h"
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
    link.emplace(nc);
  }
  ~CycleRig() {
    link.reset();
    natsConnection_Destroy(nc);
  }
  CycleRig(const CycleRig&) = delete;
  CycleRig& operator=(const CycleRig&) = delete;

  NatsServer broker;
  TempDir dir;
  natsConnection* nc = nullptr;
  /// The agent's link to the core over `nc`.
  std::optional<agent::CoreLink> link;
};

/// One poll cycle run in process as the agent runs it, against the given
/// service and broker connection, stamped with the clocks at its start; its
/// counts go to `counts`.
inline bool runCycle(const config::STTServiceConfig& cfg, const agent::STTLimits& limits, logging::Logger& logger,
                     agent::CoreLink& core, agent::HeldTasks& held, metrics::AgentMetrics& counts) {
  const agent::STTClient stt(cfg, limits);
  agent::JobWatch watch(cfg.StuckAfter);
  return agent::runPollCycle(stt, logger, core, held, counts, watch,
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
      : stt_(std::move(cfg), std::move(limits)),
        logger_(logger),
        core_(core),
        watch_(stt_.config().StuckAfter),
        now_{std::chrono::system_clock::now(), std::chrono::steady_clock::now()} {}
  CycleLoop(const CycleLoop&) = delete;
  CycleLoop& operator=(const CycleLoop&) = delete;

  /// Runs one cycle at the loop's clock, then moves the clock on by the
  /// agent's period. Returns what the cycle returned.
  bool runCycle() {
    const bool goOn = agent::runPollCycle(stt_, logger_, core_, held, counts, watch_, now_);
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

  agent::HeldTasks held;
  metrics::AgentMetrics counts{"test"};

 private:
  agent::STTClient stt_;
  logging::Logger& logger_;
  agent::CoreLink& core_;
  agent::JobWatch watch_;
  agent::CycleTime now_;
};

/// runCycle whose counts nobody reads.
inline bool runCycle(const config::STTServiceConfig& cfg, const agent::STTLimits& limits, logging::Logger& logger,
                     agent::CoreLink& core, agent::HeldTasks& held) {
  metrics::AgentMetrics counts("test");
  return runCycle(cfg, limits, logger, core, held, counts);
}

}  // namespace support
