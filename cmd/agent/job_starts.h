#pragma once

#include <functional>

namespace agent {

/// What one attempt to start a job came to.
enum class StartResult {
  /// A recording went up: the service has one more job.
  Started,
  /// The core gave no task: none left (-8), a refusal, or a failed request.
  NoTask,
  /// The upload failed; the task is held or given up.
  UploadFailed,
  /// The task could not be held (the held tasks are full) and was given up
  /// before any upload.
  GivenUp,
  /// A stop is pending: no further start is made.
  Stopping,
};

/// Starts jobs while fewer than `maxJobs` are unfinished: calls `startOne`
/// again and again, counting each job it starts on top of `unfinished`, and
/// stops at the first call that starts none (the rest of the cycle would only
/// meet the same empty core or failing service). With `maxJobs` 1 this is one
/// start when nothing is unfinished and none otherwise.
void startJobs(int unfinished, int maxJobs, const std::function<StartResult()>& startOne);

}  // namespace agent
