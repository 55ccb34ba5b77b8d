#include "cmd/agent/busy_service.h"

#include <algorithm>

namespace agent {
namespace {

/// The wait a `Retry-After` asks for, within `cap`; 0 when it asks none.
std::chrono::seconds boundedWait(std::optional<std::chrono::seconds> retryAfter, std::chrono::seconds cap) {
  if (!retryAfter || *retryAfter <= std::chrono::seconds::zero()) return std::chrono::seconds::zero();
  return std::min(*retryAfter, cap);
}

/// The first moment after a wait of `wait` from `now`. A wait of no time
/// still holds the rest of the cycle that started at `now`: the next one
/// starts later.
std::chrono::steady_clock::time_point after(std::chrono::steady_clock::time_point now, std::chrono::seconds wait) {
  const std::chrono::steady_clock::time_point end = now + wait;
  return wait == std::chrono::seconds::zero() ? end + std::chrono::steady_clock::duration{1} : end;
}

}  // namespace

std::optional<std::chrono::seconds> BusyService::uploadBusy(std::chrono::steady_clock::time_point now,
                                                            std::optional<std::chrono::seconds> retryAfter) {
  const std::chrono::seconds wait = boundedWait(retryAfter, kMaxUploadWait);
  uploadsFrom_ = after(now, wait);
  if (inSpell_) return std::nullopt;
  inSpell_ = true;
  return wait;
}

bool BusyService::uploadAccepted() {
  const bool ended = inSpell_;
  inSpell_ = false;
  return ended;
}

void BusyService::pollBusy(std::chrono::steady_clock::time_point now, std::optional<std::chrono::seconds> retryAfter) {
  const std::chrono::seconds wait = boundedWait(retryAfter, kMaxPollWait);
  // Without a wait the next cycle polls as usual.
  if (wait > std::chrono::seconds::zero()) pollsFrom_ = now + wait;
}

}  // namespace agent
