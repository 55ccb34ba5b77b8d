#pragma once

#include <signal.h>

namespace sys {

/// The stop signals, SIGINT and SIGTERM, as a set.
inline sigset_t stopSignalSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

/// Blocks the stop signals in the calling thread and so in every thread it
/// starts afterwards: they stay pending until someone takes them. Returns
/// false when the mask could not be set.
inline bool blockStopSignals() {
  const sigset_t set = stopSignalSet();
  return pthread_sigmask(SIG_BLOCK, &set, nullptr) == 0;
}

}  // namespace sys
