/*
 * Keeps a periodic tick with a timerfd, or with a steady-clock deadline when no descriptor could
 * be made, and sleeps in poll() on it beside the stop queue and one more descriptor. A wake-up
 * counts as a tick only once consume() confirms it.
 */
#include "cmd/agent/ticker.h"

#include <poll.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "internal/sys/errno_text.h"

namespace agent {

Ticker::Ticker(std::chrono::nanoseconds period)
    : period_(period),
      due_(std::chrono::steady_clock::now() + period),
      fd_(timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC)) {
  if (!fd_) {
    error_ = sys::callErrorText("timerfd_create", errno);
    return;
  }
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(period);
  // Whole seconds and the nanoseconds left over: 1.5 s gives 1 and 500000000. A zero period would
  // disarm the timer.
  timespec ts{static_cast<time_t>(secs.count()), static_cast<long>((period - secs).count())};
  itimerspec spec{ts, ts};
  if (timerfd_settime(fd_.get(), 0, &spec, nullptr) != 0) std::abort();
}

int Ticker::pollTimeoutMs() const {
  if (fd_) return -1;
  // Rounded up, since 0.4 ms cut to 0 would make poll() spin until the deadline. An overdue tick
  // gives 0, as a negative time-out would wait without limit.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(due_ - std::chrono::steady_clock::now());
  return static_cast<int>(std::max<std::int64_t>(left.count(), 0));
}

bool Ticker::consume() {
  if (!fd_) {
    const auto now = std::chrono::steady_clock::now();
    if (now < due_) return false;
    // Missed periods collapse into this one tick.
    while (due_ <= now) due_ += period_;
    return true;
  }
  std::uint64_t expirations = 0;
  // The count of missed periods is read and dropped in one go.
  for (;;) {
    ssize_t n = ::read(fd_.get(), &expirations, sizeof expirations);
    if (n == static_cast<ssize_t>(sizeof expirations)) return true;
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
}

Wake waitForTickOrStop(Ticker& ticker, StopQueue& stop, int other) {
  for (;;) {
    // poll() skips an entry whose descriptor is negative.
    pollfd fds[3] = {{stop.fd(), POLLIN, 0}, {ticker.fd(), POLLIN, 0}, {other, POLLIN, 0}};
    const int ready = ::poll(fds, 3, ticker.pollTimeoutMs());
    if (ready < 0) {
      if (errno == EINTR) continue;
      std::abort();
    }
    if (fds[0].revents & POLLIN) {
      if (stop.take()) return Wake::Stop;
      if (stop.takeReload()) return Wake::Reload;
    }
    if ((ready == 0 || (fds[1].revents & POLLIN)) && ticker.consume()) return Wake::Tick;
    if (fds[2].revents & POLLIN) return Wake::Other;
  }
}

}  // namespace agent
