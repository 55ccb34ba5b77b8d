#include "cmd/agent/signals.h"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

#include "internal/sys/errno_text.h"
#include "internal/sys/stop_signals.h"

namespace agent {
SignalQueue::SignalQueue() {
  // Blocked signals stay pending in the kernel, and a signal that is already
  // pending is not queued twice: that is the one-slot queue. The signalfd lets
  // the waits poll for them next to their timer. Threads started later inherit
  // the mask, so no thread of the NATS or HTTP client ever takes them.
  if (!sys::blockAgentSignals()) std::abort();
  const sigset_t set = sys::agentSignalSet();
  fd_ = sys::UniqueFd(signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC));
  if (!fd_) error_ = sys::callErrorText("signalfd", errno);
}

bool StopQueue::stopWaiting() const {
  pollfd p{.fd = fd(), .events = POLLIN, .revents = 0};
  return fd() >= 0 && ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

bool stopPending(const StopQueue& queue) { return queue.stopWaiting(); }

void SignalQueue::drain() {
  signalfd_siginfo info;
  // Drain everything pending: a second stop signal that came while the first
  // waited is dropped, as a full slot would drop it.
  for (;;) {
    ssize_t n = ::read(fd_.get(), &info, sizeof info);
    if (n == static_cast<ssize_t>(sizeof info)) {
      if (info.ssi_signo == SIGHUP) {
        reload_ = true;
      } else if (!stop_) {
        stop_ = static_cast<int>(info.ssi_signo);
      }
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return;
  }
}

std::optional<int> SignalQueue::take() {
  drain();
  return std::exchange(stop_, std::nullopt);
}

bool SignalQueue::takeReload() { return std::exchange(reload_, false); }

bool SignalQueue::stopWaiting() const {
  // The descriptor is readable for a SIGHUP as well: only the kernel's set of
  // pending signals tells a stop apart without taking it. (A stop that take()
  // read is returned at once, so none waits in `stop_` here; and this may be
  // asked from another thread.)
  sigset_t pending;
  if (::sigpending(&pending) != 0) return false;
  return sigismember(&pending, SIGINT) == 1 || sigismember(&pending, SIGTERM) == 1;
}

sys::Result<SignalQueue*> initializeInterruptSignal() {
  static SignalQueue sig;
  if (!sig.error().empty()) return sys::fail(sig.error());
  return &sig;
}

}  // namespace agent
