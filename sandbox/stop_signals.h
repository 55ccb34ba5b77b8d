#pragma once

#include <signal.h>

#include <chrono>

#include "internal/sys/stop_signals.h"

namespace sandbox {

using sys::blockStopSignals;

/// Waits up to `limit` for a stop signal; returns its number, or 0 when none came.
inline int waitForStopSignal(std::chrono::milliseconds limit) {
  const sigset_t set = sys::stopSignalSet();
  timespec timeout{static_cast<time_t>(limit.count() / 1000), static_cast<long>(limit.count() % 1000) * 1000000L};
  int signal = sigtimedwait(&set, nullptr, &timeout);
  return signal > 0 ? signal : 0;
}

/// Waits for a stop signal; returns its number.
inline int waitForStopSignal() {
  const sigset_t set = sys::stopSignalSet();
  int signal = 0;
  while (sigwait(&set, &signal) != 0) {
  }
  return signal;
}

}  // namespace sandbox
