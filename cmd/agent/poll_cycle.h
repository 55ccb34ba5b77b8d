#pragma once

#include <nats/nats.h>

#include "cmd/agent/held_tasks.h"
#include "cmd/agent/stt_client.h"
#include "internal/config/config.h"
#include "internal/log/logger.h"
#include "internal/metrics/metrics.h"

namespace agent {

/// One poll cycle: polls the STT service, hands finished transcriptions to the
/// core and has them removed, reports failed ones, and, when no job is
/// unfinished, uploads one recording: the first task in `held` (dropping
/// those the poll lists already), otherwise the next task fetched from the
/// core, which is held until its upload is accepted. An upload that fails
/// stays in `held` for the next cycles, or is given up.
/// Returns false only when the poll request cannot be formed, which ends the
/// run loop; every other failure is logged and the loop goes on. Every
/// exchange with the STT service runs within `limits`. Each outcome is
/// counted in `counts` when given.
bool runPollCycle(const config::STTServiceConfig& cfg, const SttLimits& limits, logging::Logger& logger,
                  natsConnection* nc, HeldTasks& held, metrics::AgentMetrics* counts = nullptr);

}  // namespace agent
