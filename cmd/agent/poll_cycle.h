#pragma once

#include <nats/nats.h>

#include "cmd/agent/stt_client.h"
#include "internal/config/config.h"
#include "internal/log/logger.h"
#include "internal/metrics/metrics.h"

namespace agent {

/// One poll cycle: polls the STT service, hands finished transcriptions to the
/// core and has them removed, reports failed ones, and, when no job is
/// unfinished, fetches one task from the core and uploads its recording.
/// Returns false only when the poll request cannot be formed, which ends the
/// run loop; every other failure is logged and the loop goes on. Every
/// exchange with the STT service runs within `limits`. Each outcome is
/// counted in `counts` when given.
bool runPollCycle(const config::STTServiceConfig& cfg, const SttLimits& limits, logging::Logger& logger,
                  natsConnection* nc, metrics::AgentMetrics* counts = nullptr);

}  // namespace agent
