#pragma once

#include <optional>
#include <string>

#include "internal/sys/error.h"
#include "internal/sys/unique_fd.h"

namespace agent {

/// Where the waits learn of a stop request. `fd()` becomes readable when an
/// entry is waiting; `take()` removes it.
class StopQueue {
 public:
  virtual ~StopQueue() = default;
  virtual int fd() const = 0;
  /// Takes the waiting entry, if any, and returns its signal number.
  virtual std::optional<int> take() = 0;
};

/// The stop-signal queue `sig`: SIGINT and SIGTERM no longer end the process
/// but wait here, one at a time (a signal that arrives while one waits is
/// dropped). Blocks both signals in the calling thread, so it must be made
/// before any other thread starts; threads started later inherit the block.
class SignalQueue final : public StopQueue {
 public:
  SignalQueue();

  /// Why the queue could not be made (no descriptor left, say); empty when
  /// it was.
  const std::string& error() const { return error_; }

  int fd() const override { return fd_.get(); }
  std::optional<int> take() override;

 private:
  sys::UniqueFd fd_;
  std::string error_;
};

/// True when an entry waits in `queue`, which is left as it is.
bool stopPending(const StopQueue& queue);

/// Arms SIGINT and SIGTERM and returns the queue they now go to, or why it
/// could not be made.
sys::Result<SignalQueue*> initializeInterruptSignal();

}  // namespace agent
