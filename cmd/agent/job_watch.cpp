/*
 * Counts a poll's unfinished jobs and picks out those listed too long. Each call takes first-seen
 * times and stuck flags from the last through seen_, so a job missing from one poll starts again
 * at age 0.
 */
#include "cmd/agent/job_watch.h"

#include <algorithm>
#include <utility>

namespace agent {
namespace {

bool isUnfinished(const TaskState& entry) {
  const auto status = static_cast<JobStatus>(entry.Status);
  return status == JobStatus::Waiting || status == JobStatus::InProgress;
}

}  // namespace

JobCensus JobWatch::observe(const std::vector<TaskState>& entries, std::chrono::steady_clock::time_point now) {
  JobCensus census;
  // Built afresh from this poll, so that what is no longer listed is gone.
  std::unordered_map<std::string, Sighting> seen;
  for (const TaskState& entry : entries) {
    if (!isUnfinished(entry)) continue;
    // An id listed twice shares one sighting, yet counts twice in unfinished.
    auto [it, added] = seen.try_emplace(entry.Id);
    Sighting& sighting = it->second;
    if (added) {
      const auto earlier = seen_.find(entry.Id);
      sighting = earlier != seen_.end() ? earlier->second : Sighting{.first = now};
    }
    const std::int64_t seconds =
        std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(now - sighting.first).count());
    census.oldestSeconds = std::max(census.oldestSeconds, seconds);
    // The flag carries over, so a job is reported once; a stuckAfter_ of 0 turns this off.
    if (!sighting.stuck && stuckAfter_.count() > 0 && seconds >= stuckAfter_.count()) {
      sighting.stuck = true;
      census.newlyStuck.push_back({.id = entry.Id, .externalId = entry.ExternalId, .seconds = seconds});
    }
    // Stuck jobs leave this count but still raise oldestSeconds.
    if (!sighting.stuck) ++census.unfinished;
  }
  seen_ = std::move(seen);
  return census;
}

}  // namespace agent
