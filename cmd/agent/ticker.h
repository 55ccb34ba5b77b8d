#pragma once

#include <chrono>

#include "cmd/agent/signals.h"
#include "internal/sys/unique_fd.h"

namespace agent {

/// A periodic timer on the monotonic clock. Ticks that fall due while nobody
/// waits collapse into one, which is served at the next wait.
class Ticker {
 public:
  /// Starts the timer; the first tick falls due one `period` from now.
  explicit Ticker(std::chrono::nanoseconds period);

  int fd() const { return fd_.get(); }
  /// Takes the due tick, if there is one.
  bool consume();

 private:
  // Closing the timerfd disarms it: the timer stops with its owner.
  sys::UniqueFd fd_;
};

enum class Wake { Tick, Stop };

/// Sleeps until a tick is due or a stop entry waits in `stop`, and takes
/// whichever woke it. When both are pending the stop is served first.
Wake waitForTickOrStop(Ticker& ticker, StopQueue& stop);

}  // namespace agent
