#pragma once

#include <chrono>
#include <functional>

#include "cmd/agent/busy_service.h"
#include "cmd/agent/job_watch.h"
#include "cmd/agent/stt_client.h"
#include "internal/log/logger.h"
#include "internal/metrics/metrics.h"

namespace agent {

class CoreLink;
class TaskCustody;

/// The moment a cycle starts, read by its caller: the decisions read no clock.
struct CycleTime {
  std::chrono::system_clock::time_point wall;
  std::chrono::steady_clock::time_point steady;
};

/// True while a stop is pending; asked by the cycle between its steps.
using StopPending = std::function<bool()>;

/// One poll cycle: polls the STT service, hands finished transcriptions to the
/// core and has them removed, reports failed ones and jobs `watch` newly
/// judges stuck, and, while fewer than `maxJobs` jobs are unfinished (stuck
/// ones left out), starts one more: the first task `custody` holds (dropping
/// those the poll lists already), otherwise the next task fetched from the
/// core, which stays in custody until its upload is accepted. The starts end
/// at the first that brings no job. An upload that fails stays in custody for
/// the next cycles, or is given up.
/// A service that answers busy (429, 503) is waited for, as `busy`, kept by
/// the caller from cycle to cycle, says: an upload answered so is no failed
/// attempt, and while uploads are held back the cycle starts nothing; while
/// polls are held back it skips the poll and does nothing else.
/// While `stopPending` says so, no further hand-over is sent (the jobs stay
/// at the service for the next start; those handed over are still removed),
/// and no start is made beyond the first.
/// Returns false only when the poll request cannot be formed, which ends the
/// run loop; every other failure is logged and the loop goes on. Each outcome
/// is counted in `counts`; a successful poll is stamped with `now`, and
/// `watch`, kept by the caller from cycle to cycle, judges the jobs by it.
bool runPollCycle(const STTClient& stt, logging::Logger& logger, CoreLink& core, TaskCustody& custody,
                  metrics::AgentMetrics& counts, JobWatch& watch, BusyService& busy, int maxJobs, CycleTime now,
                  const StopPending& stopPending = {});

}  // namespace agent
