#pragma once

#include <nats/nats.h>

#include <chrono>
#include <optional>
#include <stdexcept>

#include "cmd/agent/core_rpc.h"
#include "cmd/agent/held_tasks.h"
#include "cmd/agent/poll_cycle.h"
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

/// runCycle whose counts nobody reads.
inline bool runCycle(const config::STTServiceConfig& cfg, const agent::STTLimits& limits, logging::Logger& logger,
                     agent::CoreLink& core, agent::HeldTasks& held) {
  metrics::AgentMetrics counts("test");
  return runCycle(cfg, limits, logger, core, held, counts);
}

}  // namespace support
