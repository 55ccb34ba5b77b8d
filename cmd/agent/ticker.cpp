#include "cmd/agent/ticker.h"

#include <poll.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

namespace agent {

Ticker::Ticker(std::chrono::nanoseconds period) {
  fd_ = sys::UniqueFd(timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC));
  if (!fd_) std::abort();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(period);
  timespec ts{static_cast<time_t>(secs.count()), static_cast<long>((period - secs).count())};
  itimerspec spec{ts, ts};
  if (timerfd_settime(fd_.get(), 0, &spec, nullptr) != 0) std::abort();
}

bool Ticker::consume() {
  std::uint64_t expirations = 0;
  // The count of missed periods is read and dropped in one go.
  for (;;) {
    ssize_t n = ::read(fd_.get(), &expirations, sizeof expirations);
    if (n == static_cast<ssize_t>(sizeof expirations)) return true;
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
}

Wake waitForTickOrStop(Ticker& ticker, StopQueue& stop) {
  for (;;) {
    pollfd fds[2] = {{stop.fd(), POLLIN, 0}, {ticker.fd(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      std::abort();
    }
    if ((fds[0].revents & POLLIN) && stop.take()) return Wake::Stop;
    if ((fds[1].revents & POLLIN) && ticker.consume()) return Wake::Tick;
  }
}

}  // namespace agent
