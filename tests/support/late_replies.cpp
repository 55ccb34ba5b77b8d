/*
 * Helpers that drive a TaskCustody from a test by polling its descriptor and comparing metric
 * counters with a target.
 */
#include "tests/support/late_replies.h"

#include <poll.h>

#include <chrono>

namespace support {

bool takeLate(agent::TaskCustody& custody, const metrics::AgentMetrics& counts, std::size_t count) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    custody.takeLateReplies();
    // The counters are totals, so replies judged before this call count towards `count` as well.
    if (counts.lateTaskReplies.task.value() + counts.lateTaskReplies.ignored.value() >= count) return true;
    // Rounded up, so 0.3 ms left polls for 1 ms instead of giving up early.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd fd{custody.lateReplyFd(), POLLIN, 0};
    (void)::poll(&fd, 1, static_cast<int>(left.count()));
  }
}

std::vector<std::int64_t> heldIds(const agent::TaskCustody& custody) {
  std::vector<std::int64_t> ids;
  for (const auto& held : custody.held().tasks()) ids.push_back(held.task.Id);
  return ids;
}

}  // namespace support
