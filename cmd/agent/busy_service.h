#pragma once

#include <chrono>
#include <optional>

#include "internal/metrics/metrics.h"

namespace agent {

/// The longest an upload answered busy holds the uploads back, whatever its
/// `Retry-After` asks.
inline constexpr std::chrono::seconds kMaxUploadWait{3600};
/// The longest a poll answered busy makes the cycles skip the poll.
inline constexpr std::chrono::seconds kMaxPollWait{300};

/// What the agent knows of an STT service that answered 429 or 503 (busy):
/// when it may be sent an upload again, and a poll. Kept by the caller from
/// cycle to cycle; reads no clock (every moment is the cycle's start on the
/// steady clock).
///
/// A busy upload holds the uploads back, and so the task requests that would
/// feed them, for the `Retry-After` it came with (up to kMaxUploadWait), or
/// for the rest of its cycle when it came without one: the next cycle may
/// upload. A busy poll with a `Retry-After` makes the cycles until then (up
/// to kMaxPollWait) skip the poll; without one, the next cycle polls.
///
/// A busy spell begins at a busy upload answered outside one and ends at the
/// next accepted upload; busy answers within a spell only move its wait.
class BusyService {
 public:
  /// Whether a cycle that started at `now` may upload (and ask the core for
  /// a task to upload).
  bool uploadsOpen(std::chrono::steady_clock::time_point now) const { return now >= uploadsFrom_; }
  /// Whether a cycle that started at `now` may poll.
  bool pollsOpen(std::chrono::steady_clock::time_point now) const { return now >= pollsFrom_; }
  /// Whether, at `now`, uploads or polls are held back.
  bool waiting(std::chrono::steady_clock::time_point now) const { return !uploadsOpen(now) || !pollsOpen(now); }
  /// Whether a busy spell is under way.
  bool inSpell() const { return inSpell_; }

  /// An upload made in the cycle that started at `now` was answered busy,
  /// with `retryAfter` from its `Retry-After` (nothing when it had none or it
  /// could not be read; a wait of 0 or less counts as none). Returns the wait
  /// now held, capped, when this begins a busy spell (0 for none: the next
  /// cycle); nothing within one.
  std::optional<std::chrono::seconds> uploadBusy(std::chrono::steady_clock::time_point now,
                                                 std::optional<std::chrono::seconds> retryAfter);
  /// An upload was accepted. Returns true when that ends a busy spell.
  bool uploadAccepted();
  /// A poll made in the cycle that started at `now` was answered busy, with
  /// `retryAfter` as for uploadBusy.
  void pollBusy(std::chrono::steady_clock::time_point now, std::optional<std::chrono::seconds> retryAfter);

 private:
  std::chrono::steady_clock::time_point uploadsFrom_{};
  std::chrono::steady_clock::time_point pollsFrom_{};
  bool inSpell_ = false;
};

/// Sets `gauge` to 1 while `busy` is waiting at `now`, else 0, as it goes:
/// held by a cycle, it shows the wait however the cycle ends.
class BusyGauge {
 public:
  BusyGauge(const BusyService& busy, metrics::Gauge& gauge, std::chrono::steady_clock::time_point now)
      : busy_(busy), gauge_(gauge), now_(now) {}
  ~BusyGauge() { gauge_.set(busy_.waiting(now_) ? 1 : 0); }
  BusyGauge(const BusyGauge&) = delete;
  BusyGauge& operator=(const BusyGauge&) = delete;

 private:
  const BusyService& busy_;
  metrics::Gauge& gauge_;
  std::chrono::steady_clock::time_point now_;
};

}  // namespace agent
