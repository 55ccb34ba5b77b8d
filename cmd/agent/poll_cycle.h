#pragma once

#include <nats/nats.h>

#include <chrono>

#include "cmd/agent/core_rpc.h"
#include "cmd/agent/held_tasks.h"
#include "cmd/agent/job_watch.h"
#include "cmd/agent/stt_client.h"
#include "internal/log/logger.h"
#include "internal/metrics/metrics.h"

namespace agent {

/// The moment a cycle starts, read by its caller: the decisions read no clock.
struct CycleTime {
  std::chrono::system_clock::time_point wall;
  std::chrono::steady_clock::time_point steady;
};

/// One poll cycle: polls the STT service, hands finished transcriptions to the
/// core and has them removed, reports failed ones and jobs `watch` newly
/// judges stuck, and, while fewer than `MaxJobs` jobs are unfinished (stuck
/// ones left out), starts one more: the first task in `held` (dropping those
/// the poll lists already), otherwise the next task fetched from the core,
/// which is held until its upload is accepted. The starts end at the first
/// that brings no job. An upload that fails stays in `held` for the next
/// cycles, or is given up.
/// Returns false only when the poll request cannot be formed, which ends the
/// run loop; every other failure is logged and the loop goes on. Each outcome
/// is counted in `counts`; a successful poll is stamped with `now`, and
/// `watch`, kept by the caller from cycle to cycle, judges the jobs by it.
bool runPollCycle(const STTClient& stt, logging::Logger& logger, CoreLink& core, HeldTasks& held,
                  metrics::AgentMetrics& counts, JobWatch& watch, CycleTime now);

}  // namespace agent
