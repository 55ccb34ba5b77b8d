#pragma once

#include <chrono>
#include <functional>
#include <string_view>

#include "cmd/agent/signals.h"
#include "internal/log/logger.h"

namespace agent {

/// One poll cycle: returns true to go on, false to end the loop.
using PollCycle = std::function<bool()>;

/// The record of a loop ended by a stop signal.
inline constexpr std::string_view kStoppingPolling = "Stopping polling";

/// The period of the binary's run loop.
inline constexpr std::chrono::seconds kPollPeriod{5};

/// A descriptor watched while the loop waits, and what to do when it is
/// readable (which must make it unreadable again).
struct Wakeup {
  int fd = -1;
  std::function<void()> serve;
};

/// Runs `cycle` on every tick of a `period` timer (the first tick one period
/// after the start) until a stop signal is taken from `sig` (`kStoppingPolling`)
/// or the cycle returns false (no record). A signal that arrives
/// during a cycle is served once the cycle has ended; it is told at once
/// (`kStopDuringCycle`, see StopNotice). While it waits, `wakeup`
/// is served whenever its descriptor is readable, and `reload` (when set)
/// whenever `sig` holds a request to read the credential files again.
void pollTranscriptionResults(StopQueue& sig, logging::Logger& logger, std::chrono::nanoseconds period,
                              const PollCycle& cycle, const Wakeup& wakeup = {},
                              const std::function<void()>& reload = {});

}  // namespace agent
