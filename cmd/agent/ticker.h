#pragma once

#include <chrono>
#include <string>

#include "cmd/agent/signals.h"
#include "internal/sys/unique_fd.h"

namespace agent {

/// A periodic timer on the monotonic clock. Ticks that fall due while nobody
/// waits collapse into one, which is served at the next wait.
class Ticker {
 public:
  /// Starts the timer; the first tick falls due one `period` from now. When
  /// no timer descriptor can be made (none left, say), the ticks are kept by
  /// the clock instead and `error()` tells why.
  explicit Ticker(std::chrono::nanoseconds period);

  /// The timer descriptor; -1 when the ticks are kept by the clock.
  int fd() const { return fd_.get(); }
  /// Why there is no timer descriptor; empty when there is one.
  const std::string& error() const { return error_; }
  /// Takes the due tick, if there is one.
  bool consume();
  /// How long a wait may last before the next tick is due; -1 (no limit)
  /// while the timer descriptor keeps the ticks.
  int pollTimeoutMs() const;

 private:
  std::chrono::nanoseconds period_;
  std::chrono::steady_clock::time_point due_;
  std::string error_;
  // Closing the timerfd disarms it: the timer stops with its owner. Made
  // last, so that nothing runs between timerfd_create and the read of errno.
  sys::UniqueFd fd_;
};

enum class Wake { Tick, Stop, Reload, Other };

/// Sleeps until a tick is due, a stop entry or a request to read the
/// credential files again waits in `stop`, and takes whichever woke it, or
/// until `other` (when not -1) is readable, which is left to the caller. A
/// stop is served first, then a reload, then a tick.
Wake waitForTickOrStop(Ticker& ticker, StopQueue& stop, int other = -1);

}  // namespace agent
