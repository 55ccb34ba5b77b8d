#pragma once

#include "cmd/agent/core_rpc.h"
#include "cmd/agent/stt_client.h"
#include "cmd/agent/upload_hold.h"
#include "internal/config/config.h"
#include "internal/log/logger.h"
#include "internal/metrics/metrics.h"

namespace agent {

/// One poll cycle: polls the STT service, hands finished transcriptions to the
/// core and has them removed, reports failed ones, and, when no job is
/// unfinished, uploads one recording: the task in `hold` again (or none, when
/// the poll lists it already), otherwise the next task fetched from the core.
/// An upload that fails is kept in `hold` for the next cycles, or given up.
/// Returns false only when the poll request cannot be formed, which ends the
/// run loop; every other failure is logged and the loop goes on. Every
/// exchange with the STT service runs within `limits`. Each outcome is
/// counted in `counts` when given.
bool runPollCycle(const config::STTServiceConfig& cfg, const SttLimits& limits, logging::Logger& logger, CoreLink& core,
                  UploadHold& hold, metrics::AgentMetrics* counts = nullptr);

}  // namespace agent
