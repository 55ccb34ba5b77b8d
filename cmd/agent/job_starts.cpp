/*
 * Calls startOne until the job limit is reached: 2 unfinished of 4 allows two.
 */
#include "cmd/agent/job_starts.h"

namespace agent {

void startJobs(int unfinished, int maxJobs, const std::function<StartResult()>& startOne) {
  for (int started = 0; unfinished + started < maxJobs; ++started) {
    if (startOne() != StartResult::Started) break;
  }
}

}  // namespace agent
