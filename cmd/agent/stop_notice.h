#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string_view>
#include <thread>

#include "cmd/agent/signals.h"
#include "internal/log/logger.h"

namespace agent {

/// The record of a stop signal that came while a cycle runs.
inline constexpr std::string_view kStopDuringCycle = "Stop requested; finishing the current cycle";

/// How often a StopNotice looks for a stop.
inline constexpr std::chrono::milliseconds kStopNoticePeriod{200};

/// While it lives (one cycle), a thread of its own looks every `period`
/// whether a stop waits in `sig`, leaving it there for the loop, and logs
/// `kStopDuringCycle` the first time one does: a cycle may run for minutes
/// (a large upload to a slow service), and the stop is served only at its
/// end. Without a thread (none could be started) it tells nothing.
class StopNotice {
 public:
  StopNotice(const StopQueue& sig, logging::Logger& logger, std::chrono::milliseconds period = kStopNoticePeriod);
  /// Ends the watch and waits for the thread.
  ~StopNotice();
  StopNotice(const StopNotice&) = delete;
  StopNotice& operator=(const StopNotice&) = delete;

 private:
  void watch(const StopQueue& sig, logging::Logger& logger, std::chrono::milliseconds period);

  std::mutex mutex_;
  std::condition_variable ended_;
  bool over_ = false;
  std::thread thread_;  ///< last: started once the rest is made
};

}  // namespace agent
