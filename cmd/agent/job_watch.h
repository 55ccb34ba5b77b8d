#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "cmd/agent/stt_records.h"

namespace agent {

/// A job that has just been judged stuck: still waiting or in progress at
/// the service long after the agent first saw it.
struct StuckJob {
  std::string id;            ///< the service's job id
  std::string externalId;    ///< the `X-Id` it was uploaded under
  std::int64_t seconds = 0;  ///< how long it has been unfinished, in whole seconds
};

/// What one poll's unfinished jobs come to, as JobWatch judges them.
struct JobCensus {
  /// The jobs judged stuck at this poll for the first time, in poll order.
  std::vector<StuckJob> newlyStuck;
  /// The entries waiting or in progress that are not stuck: the jobs the
  /// agent still waits for.
  int unfinished = 0;
  /// How long the oldest unfinished job, stuck or not, has been unfinished,
  /// in whole seconds; 0 when there is none.
  std::int64_t oldestSeconds = 0;
};

/// Remembers, from poll to poll, when the agent first saw each unfinished job
/// (status 1 or 2) and judges a job stuck once it has stayed unfinished for
/// `stuckAfter`, so that one job a service lost cannot keep the agent waiting
/// for ever. Kept in memory only: a restart starts every clock again. What it
/// remembers is bounded by the last poll: a job that the poll no longer lists
/// unfinished (finished, failed, removed) is forgotten, and if it shows up
/// unfinished again it is a new sighting.
class JobWatch {
 public:
  /// `stuckAfter` of zero or less: no job is ever judged stuck.
  explicit JobWatch(std::chrono::seconds stuckAfter) : stuckAfter_(stuckAfter) {}

  /// Takes one poll's entries, seen at `now`, and judges them. Each job is
  /// reported stuck once while it stays listed unfinished.
  JobCensus observe(const std::vector<TaskState>& entries, std::chrono::steady_clock::time_point now);

  /// How many jobs it remembers.
  std::size_t remembered() const { return seen_.size(); }

 private:
  struct Sighting {
    std::chrono::steady_clock::time_point first;
    bool stuck = false;
  };

  std::chrono::seconds stuckAfter_;
  std::unordered_map<std::string, Sighting> seen_;
};

}  // namespace agent
