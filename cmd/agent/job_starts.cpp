#include "cmd/agent/job_starts.h"

namespace agent {

int startJobs(int unfinished, int maxJobs, const std::function<StartResult()>& startOne) {
  int started = 0;
  while (unfinished + started < maxJobs) {
    if (startOne() != StartResult::Started) break;
    ++started;
  }
  return started;
}

}  // namespace agent
