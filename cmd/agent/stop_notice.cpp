#include "cmd/agent/stop_notice.h"

#include <system_error>

namespace agent {

StopNotice::StopNotice(const StopQueue& sig, logging::Logger& logger, std::chrono::milliseconds period) {
  try {
    thread_ = std::thread([this, &sig, &logger, period] { watch(sig, logger, period); });
  } catch (const std::system_error&) {
    // No thread to spare: nothing is watched, and the stop is still served
    // at the cycle's end.
    over_ = true;
  }
}

StopNotice::~StopNotice() {
  {
    const std::lock_guard lock(mutex_);
    over_ = true;
  }
  ended_.notify_one();
  if (thread_.joinable()) thread_.join();
}

void StopNotice::watch(const StopQueue& sig, logging::Logger& logger, std::chrono::milliseconds period) {
  std::unique_lock lock(mutex_);
  while (!ended_.wait_for(lock, period, [this] { return over_; })) {
    if (stopPending(sig)) {
      logger.info(kStopDuringCycle);
      return;
    }
  }
}

}  // namespace agent
