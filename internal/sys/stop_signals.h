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

/// The stop signals and SIGHUP, the request to read the credential files
/// again, as a set.
inline sigset_t agentSignalSet() {
  sigset_t set = stopSignalSet();
  sigaddset(&set, SIGHUP);
  return set;
}

/// As blockStopSignals, for agentSignalSet().
inline bool blockAgentSignals() {
  const sigset_t set = agentSignalSet();
  return pthread_sigmask(SIG_BLOCK, &set, nullptr) == 0;
}

}  // namespace sys
