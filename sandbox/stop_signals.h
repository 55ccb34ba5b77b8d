#pragma once

#include <signal.h>

#include <chrono>

namespace sandbox {

/// The stop signals, SIGINT and SIGTERM, as a set.
inline sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

/// Blocks the stop signals in the calling thread and so in every thread it
/// starts afterwards, so that they wait to be taken by waitForStopSignal().
/// Call first in main, before any library starts a thread.
inline void blockStopSignals() {
  sigset_t set = stopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

/// Waits up to `limit` for a stop signal; returns its number, or 0 when none came.
inline int waitForStopSignal(std::chrono::milliseconds limit) {
  sigset_t set = stopSignals();
  timespec timeout{static_cast<time_t>(limit.count() / 1000), static_cast<long>(limit.count() % 1000) * 1000000L};
  int signal = sigtimedwait(&set, nullptr, &timeout);
  return signal > 0 ? signal : 0;
}

/// Waits for a stop signal; returns its number.
inline int waitForStopSignal() {
  sigset_t set = stopSignals();
  int signal = 0;
  while (sigwait(&set, &signal) != 0) {
  }
  return signal;
}

}  // namespace sandbox
