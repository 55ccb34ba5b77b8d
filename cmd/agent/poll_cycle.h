#pragma once

#include <nats/nats.h>

#include "cmd/agent/job_watch.h"
#include "cmd/agent/stt_client.h"
#include "cmd/agent/upload_hold.h"
#include "internal/config/config.h"
#include "internal/log/logger.h"
#include "internal/metrics/metrics.h"

namespace agent {

/// One poll cycle: polls the STT service, hands finished transcriptions to the
/// core and has them removed, reports failed ones and jobs newly judged stuck
/// by `watch`, and, while fewer than `cfg.MaxJobs` jobs are unfinished (stuck
/// ones left out), starts one more: uploads the task in `hold` again (or
/// nothing, when the poll lists it already), otherwise the next task fetched
/// from the core. The starts end at the first that brings no job.
/// An upload that fails is kept in `hold` for the next cycles, or given up.
/// Returns false only when the poll request cannot be formed, which ends the
/// run loop; every other failure is logged and the loop goes on. Every
/// exchange with the STT service runs within `limits`. Each outcome is
/// counted in `counts` when given. Without a `watch`, kept by the caller from
/// cycle to cycle, no job is ever judged stuck.
bool runPollCycle(const config::STTServiceConfig& cfg, const SttLimits& limits, logging::Logger& logger,
                  natsConnection* nc, UploadHold& hold, metrics::AgentMetrics* counts = nullptr,
                  JobWatch* watch = nullptr);

}  // namespace agent
