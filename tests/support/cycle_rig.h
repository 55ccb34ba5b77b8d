#pragma once

#include <nats/nats.h>

#include <chrono>

#include "cmd/agent/poll_cycle.h"
#include "cmd/agent/stt_client.h"
#include "cmd/agent/upload_hold.h"
#include "internal/config/config.h"
#include "internal/log/logger.h"
#include "internal/metrics/metrics.h"

namespace support {

/// One poll cycle run in process as the agent runs it, against the given
/// service and broker connection, stamped with the clocks at its start; its
/// counts go to `counts`.
inline bool runCycle(const config::STTServiceConfig& cfg, const agent::STTLimits& limits, logging::Logger& logger,
                     natsConnection* nc, agent::UploadHold& hold, metrics::AgentMetrics& counts) {
  const agent::STTClient stt(cfg, limits);
  return agent::runPollCycle(stt, logger, nc, hold, counts,
                             {std::chrono::system_clock::now(), std::chrono::steady_clock::now()});
}

/// runCycle whose counts nobody reads.
inline bool runCycle(const config::STTServiceConfig& cfg, const agent::STTLimits& limits, logging::Logger& logger,
                     natsConnection* nc, agent::UploadHold& hold) {
  metrics::AgentMetrics counts("test");
  return runCycle(cfg, limits, logger, nc, hold, counts);
}

}  // namespace support
