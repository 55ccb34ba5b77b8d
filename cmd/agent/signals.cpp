#include "cmd/agent/signals.h"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "internal/sys/errno_text.h"
#include "internal/sys/stop_signals.h"

namespace agent {
SignalQueue::SignalQueue() {
  // Blocked signals stay pending in the kernel, and a signal that is already
  // pending is not queued twice: that is the one-slot queue. The signalfd lets
  // the waits poll for them next to their timer. Threads started later inherit
  // the mask, so no thread of the NATS or HTTP client ever takes them.
  if (!sys::blockStopSignals()) std::abort();
  const sigset_t set = sys::stopSignalSet();
  fd_ = sys::UniqueFd(signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC));
  if (!fd_) error_ = sys::callErrorText("signalfd", errno);
}

bool stopPending(const StopQueue& queue) {
  pollfd p{.fd = queue.fd(), .events = POLLIN, .revents = 0};
  return queue.fd() >= 0 && ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

std::optional<int> SignalQueue::take() {
  std::optional<int> taken;
  signalfd_siginfo info;
  // Drain everything pending: a second stop signal that came while the first
  // waited is dropped, as a full slot would drop it.
  for (;;) {
    ssize_t n = ::read(fd_.get(), &info, sizeof info);
    if (n == static_cast<ssize_t>(sizeof info)) {
      if (!taken) taken = static_cast<int>(info.ssi_signo);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return taken;
  }
}

sys::Result<SignalQueue*> initializeInterruptSignal() {
  static SignalQueue sig;
  if (!sig.error().empty()) return sys::fail(sig.error());
  return &sig;
}

}  // namespace agent
